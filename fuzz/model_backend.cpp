#include "model_backend.h"

#include <cstring>
#include <utility>

namespace quorvel::fuzz {
namespace {

constexpr platform::Status kFileNotFound = 2;
constexpr platform::Status kAccessDenied = 5;
constexpr platform::Status kInvalidHandle = 6;
constexpr platform::Status kInvalidParameter = 87;

ModelBackend& self(void* context) {
    return *static_cast<ModelBackend*>(context);
}

bool predefined(platform::Key key) {
    return key >= platform::kClassesRoot && key <= platform::kUsers;
}

}  // namespace

ModelBackend::ModelBackend(std::string user_id)
    : model_(std::move(user_id)), backend_{this,      open_key,  query_value,   create_key,
                                           set_value, close_key, query_value_at} {}

bool ModelBackend::host_close(std::uint32_t key) {
    if (predefined(key)) return true;
    if (open_.erase(key) == 0) return false;
    model_.closed(key);
    return true;
}

std::vector<std::uint32_t> ModelBackend::open_except(const std::set<std::uint32_t>& keep) const {
    std::vector<std::uint32_t> out;
    for (const std::uint32_t key : open_) {
        if (keep.count(key) == 0) out.push_back(key);
    }
    return out;
}

platform::Status ModelBackend::hand_out(Key parent, const char* path,
                                        const std::optional<RulesModel::Place>& place,
                                        Status refusal, Key* key) {
    if (!place) return model_.resolve(parent) ? refusal : kInvalidHandle;
    // A predefined key with an empty path is that key itself, as documented.
    if (RulesModel::gives_back_itself(parent, path)) {
        *key = parent;
        return platform::kSuccess;
    }
    *key = next_handle_++;
    model_.opened(*key, *place);
    open_.insert(*key);
    return platform::kSuccess;
}

platform::Status ModelBackend::open_key(void* context, Key parent, const char* path, std::uint32_t,
                                        Key* key) {
    ModelBackend& backend = self(context);
    return backend.hand_out(parent, path, backend.model_.open(parent, path), kFileNotFound, key);
}

platform::Status ModelBackend::create_key(void* context, Key parent, const char* path,
                                          std::uint32_t, Key* key) {
    ModelBackend& backend = self(context);
    return backend.hand_out(parent, path, backend.model_.create(parent, path), kAccessDenied, key);
}

platform::Status ModelBackend::query_value(void* context, Key key, const char* name,
                                           std::uint8_t* data, std::uint32_t* size) {
    ModelBackend& backend = self(context);
    const std::optional<RulesModel::Place> place = backend.model_.resolve(key);
    if (!place) return kInvalidHandle;
    return backend.answer_query(*place, name, data, size);
}

platform::Status ModelBackend::query_value_at(void* context, Key parent, const char* path,
                                              const char* name, std::uint8_t* data,
                                              std::uint32_t* size) {
    ModelBackend& backend = self(context);
    const std::optional<RulesModel::Place> place = backend.model_.open(parent, path);
    if (!place) return backend.model_.resolve(parent) ? kFileNotFound : kInvalidHandle;
    return backend.answer_query(*place, name, data, size);
}

platform::Status ModelBackend::answer_query(const RulesModel::Place& place, const char* name,
                                            std::uint8_t* data, std::uint32_t* size) {
    last_queried_ = Queried{place, name != nullptr ? name : ""};
    if (data != nullptr) ++data_reads_;
    const std::string* bytes = model_.value_in(place, name);
    if (bytes == nullptr) return kFileNotFound;
    const auto needed = static_cast<std::uint32_t>(bytes->size());
    if (data == nullptr) {
        *size = needed;
        return platform::kSuccess;
    }
    if (*size < needed) {
        *size = needed;
        return platform::kMoreData;
    }
    std::memcpy(data, bytes->data(), needed);
    *size = needed;
    return platform::kSuccess;
}

platform::Status ModelBackend::set_value(void* context, Key key, const char* name, std::uint32_t,
                                         const std::uint8_t* data, std::uint32_t size) {
    ModelBackend& backend = self(context);
    const std::optional<RulesModel::Place> place = backend.model_.resolve(key);
    if (!place) return kInvalidHandle;
    if (place->hive == RulesModel::Place::Hive::kUsers) return kAccessDenied;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    return backend.model_.put(*place, name != nullptr ? name : "", std::move(bytes))
               ? platform::kSuccess
               : kInvalidParameter;
}

platform::Status ModelBackend::close_key(void* context, Key key) {
    ModelBackend& backend = self(context);
    if (backend.host_close(key)) return platform::kSuccess;
    ++backend.stray_closes_;
    return kInvalidHandle;
}

}  // namespace quorvel::fuzz
