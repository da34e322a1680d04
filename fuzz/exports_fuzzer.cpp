// Call sequences (call_sequence.h) through the four exports, the library's core and module as
// they are built, over a backend that keeps the registry in memory (model_backend.h), reached
// through the fault injector. Steps of the input plan what the platform does to calls still to
// come: refuse one (with a status from a list), refuse an open but leave a handle behind (one
// the host holds, or any value), report more bytes read than the buffer offered, change the
// value being read between its size query and its read, or stop offering the read by path
// (as on Windows, where the library reads through open, query and close). Besides the rules model's
// answers, every call must leave no key of the library's own open (but one whose close the platform
// refused), never close a key it did not open, never touch a key the host holds, and store text as
// a string value with its zero byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "call_arguments.h"
#include "call_sequence.h"
#include "model_backend.h"
#include "platform/fault/fault_injector.h"
#include "platform/registry_backend.h"

namespace quorvel::fuzz {
namespace {

using platform::Operation;

constexpr int kMaxCallsPerInput = 64;
constexpr platform::Status kRefusals[] = {5, 2, 6, platform::kMoreData, 1009, 1018, 14};

const platform::RegistryBackend* current_backend = nullptr;

class FaultCalls final : public HostCalls {
  public:
    FaultCalls()
        : backend_(std::to_string(getuid())),
          injector_(backend_.backend()),
          table_{this, open_key, query_value, create_key, set_value, close_key, query_value_at} {
        for (const Operation reading : {Operation::kQueryValue, Operation::kQueryValueAt}) {
            injector_.before_each(reading, [this, reading] { maybe_change_value(reading); });
        }
        current_backend = &table_;
    }
    ~FaultCalls() override { current_backend = nullptr; }

    bool close_key(std::uint32_t key) override { return backend_.host_close(key); }
    bool delete_key(std::uint32_t parent, const char* path) override {
        return path != nullptr && backend_.model().delete_key(parent, path);
    }
    std::optional<bool> delete_value(std::uint32_t parent, const char* path,
                                     const char* name) override {
        if (!backend_.model().open(parent, path)) return std::nullopt;
        return backend_.model().delete_value(parent, path, name);
    }

    bool interferes() const override { return true; }
    // The depth limit is the backend's, not the library's, which passes paths through: trees
    // of a few writes (32 keys is the most one write makes) cost a fraction of 512 levels.
    std::size_t deepest() const override { return 80; }

    void plan_interference(FuzzedDataProvider& in, RulesModel& model,
                           const std::vector<std::uint32_t>& held) override {
        checker_ = &model;
        const auto operation = static_cast<Operation>(in.ConsumeIntegralInRange<int>(0, 5));
        const int ahead = in.ConsumeIntegralInRange<int>(1, 4);
        const int nth = injector_.calls(operation) + ahead;
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
            case 1: {
                const platform::Status status =
                    kRefusals[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kRefusals) - 1)];
                injector_.fail_call(operation, nth, status);
                refusals_[{operation, nth}] = status;
                break;
            }
            case 2: {
                const Operation opening =
                    in.ConsumeBool() ? Operation::kOpenKey : Operation::kCreateKey;
                const int at = injector_.calls(opening) + ahead;
                const std::uint32_t left_behind =
                    !held.empty() && in.ConsumeBool()
                        ? held[in.ConsumeIntegralInRange<std::size_t>(0, held.size() - 1)]
                        : in.ConsumeIntegral<std::uint32_t>();
                injector_.fail_open_leaving_handle(opening, at, 5, left_behind);
                refusals_[{opening, at}] = 5;
                break;
            }
            case 3:
                injector_.overstate_read(backend_.data_reads() + ahead,
                                         in.ConsumeIntegralInRange<std::uint32_t>(1, 1u << 20));
                break;
            case 4: {
                change_reading_ =
                    in.ConsumeBool() ? Operation::kQueryValue : Operation::kQueryValueAt;
                change_at_ = injector_.calls(change_reading_) + ahead;
                change_bytes_ = in.ConsumeIntegralInRange<std::size_t>(1, 5000);
                break;
            }
            default:
                // The platform has no read by path from now on (as on Windows): reads go
                // through open, query and close.
                injector_.withhold_query_value_at();
                table_.query_value_at = nullptr;
                break;
        }
    }

    Interference after_export(const std::vector<std::uint32_t>& held,
                              std::uint32_t given) override {
        Interference seen;
        bool only_more_data = true;
        for (const auto& [planned, status] : refusals_) {
            const auto& [operation, nth] = planned;
            if (nth <= counted_[operation] || nth > injector_.calls(operation)) continue;
            switch (operation) {
                case Operation::kOpenKey:
                case Operation::kCreateKey:
                    seen.open_failed = true;
                    break;
                case Operation::kQueryValue:
                case Operation::kQueryValueAt:
                    seen.read_failed = true;
                    only_more_data = only_more_data && status == platform::kMoreData;
                    break;
                case Operation::kSetValue:
                    seen.store_failed = true;
                    break;
                case Operation::kCloseKey:
                    break;
            }
        }
        seen.read_may_retry = seen.read_failed && only_more_data;
        for (const Operation operation :
             {Operation::kOpenKey, Operation::kQueryValue, Operation::kCreateKey,
              Operation::kSetValue, Operation::kCloseKey, Operation::kQueryValueAt}) {
            counted_[operation] = injector_.calls(operation);
        }
        check_keys(held, given, refused_closes_);
        refused_closes_ = 0;
        return seen;
    }

  private:
    using Key = platform::Key;
    using Status = platform::Status;

    // The library's calls, on their way to the injector; only closes are looked at: the
    // injector cannot say whether a close it refused was of a key the backend had open (a
    // predefined key is closed too, harmlessly).
    static const platform::RegistryBackend& inner(void* context) {
        return static_cast<FaultCalls*>(context)->injector_.backend();
    }
    static Status open_key(void* context, Key parent, const char* path, std::uint32_t access,
                           Key* key) {
        const platform::RegistryBackend& next = inner(context);
        return next.open_key(next.context, parent, path, access, key);
    }
    static Status query_value(void* context, Key key, const char* name, std::uint8_t* data,
                              std::uint32_t* size) {
        const platform::RegistryBackend& next = inner(context);
        return next.query_value(next.context, key, name, data, size);
    }
    static Status query_value_at(void* context, Key parent, const char* path, const char* name,
                                 std::uint8_t* data, std::uint32_t* size) {
        const platform::RegistryBackend& next = inner(context);
        return next.query_value_at(next.context, parent, path, name, data, size);
    }
    static Status create_key(void* context, Key parent, const char* path, std::uint32_t access,
                             Key* key) {
        const platform::RegistryBackend& next = inner(context);
        return next.create_key(next.context, parent, path, access, key);
    }
    static Status set_value(void* context, Key key, const char* name, std::uint32_t type,
                            const std::uint8_t* data, std::uint32_t size) {
        // SetValueData stores text as a string value, with its one zero byte at the end.
        if (type != platform::kTypeString || size == 0 ||
            std::memchr(data, 0, size) != data + size - 1) {
            report_mismatch("SetValueData's store",
                            "type " + std::to_string(type) + ", " + std::to_string(size) + " bytes",
                            "a string value: the text and one zero byte");
        }
        const platform::RegistryBackend& next = inner(context);
        return next.set_value(next.context, key, name, type, data, size);
    }
    static Status close_key(void* context, Key key) {
        auto& self = *static_cast<FaultCalls*>(context);
        const platform::RegistryBackend& next = inner(context);
        const Status status = next.close_key(next.context, key);
        if (status != platform::kSuccess && self.backend_.is_open(key)) ++self.refused_closes_;
        return status;
    }

    // The host's keys are all still open, and the library has no key of its own open but those
    // whose close the platform refused (which the platform keeps, and which are closed here
    // past the library).
    void check_keys(const std::vector<std::uint32_t>& held, std::uint32_t given,
                    int refused_closes) {
        if (backend_.stray_closes() != 0) {
            report_mismatch("the library's calls", "a close of a key it had not opened",
                            "only closes of its own keys");
        }
        std::set<std::uint32_t> keep(held.begin(), held.end());
        for (const std::uint32_t key : keep) {
            if (!backend_.is_open(key)) {
                report_mismatch("the library's calls",
                                "the host's key " + std::to_string(key) + " closed",
                                "the host's keys left alone");
            }
        }
        if (given != 0) keep.insert(given);
        const std::vector<std::uint32_t> others = backend_.open_except(keep);
        const int extra = static_cast<int>(others.size());
        if (extra != refused_closes) {
            report_mismatch("the library's calls",
                            std::to_string(extra) + " keys of its own left open",
                            std::to_string(refused_closes) + " (closes the platform refused)");
        }
        for (const std::uint32_t key : others) backend_.host_close(key);
    }

    // Another program's write between the library's size query and its read: the value the
    // backend was last asked about grows, in the backend and in the sequence's model alike.
    void maybe_change_value(Operation reading) {
        if (reading != change_reading_ || injector_.calls(reading) != change_at_ ||
            checker_ == nullptr) {
            return;
        }
        const auto& queried = backend_.last_queried();
        if (!queried) return;
        std::string text = repeat("g", change_bytes_);
        checker_->put(queried->place, queried->name, text);
        backend_.model().put(queried->place, queried->name, text + '\0');
    }

    ModelBackend backend_;
    platform::FaultInjector injector_;
    platform::RegistryBackend table_;
    int refused_closes_ = 0;
    RulesModel* checker_ = nullptr;
    std::map<std::pair<Operation, int>, platform::Status> refusals_;
    std::map<Operation, int> counted_;
    Operation change_reading_ = Operation::kQueryValue;
    int change_at_ = 0;
    std::size_t change_bytes_ = 0;
};

}  // namespace
}  // namespace quorvel::fuzz

namespace quorvel::platform {

// The backend the library's exports reach: the current input's fault injector.
const RegistryBackend& system_registry() {
    return *quorvel::fuzz::current_backend;
}

}  // namespace quorvel::platform

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    quorvel::fuzz::FaultCalls platform;
    quorvel::fuzz::run_call_sequence(in, platform, quorvel::fuzz::kMaxCallsPerInput);
    return 0;
}
