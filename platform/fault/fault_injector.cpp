#include "fault_injector.h"

#include <algorithm>
#include <cctype>

namespace quorvel::platform {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

FaultInjector& self(void* context) {
    return *static_cast<FaultInjector*>(context);
}

}  // namespace

FaultInjector::FaultInjector(const RegistryBackend& backend)
    : wrapped_(backend),
      backend_{this,
               open_key,
               query_value,
               create_key,
               set_value,
               close_key,
               backend.query_value_at ? query_value_at : nullptr} {}

void FaultInjector::fail_call(Operation operation, int nth, Status status) {
    faults_[operation][nth] = Fault{status, false, 0};
}

void FaultInjector::fail_open_leaving_handle(Operation operation, int nth, Status status,
                                             Key left_behind) {
    faults_[operation][nth] = Fault{status, true, left_behind};
}

void FaultInjector::fail_matching(Operation operation, const std::string& path_part,
                                  Status status) {
    path_faults_.push_back(PathFault{operation, lower(path_part), status});
}

void FaultInjector::overstate_read(int nth_read, std::uint32_t extra) {
    overstated_reads_[nth_read] = extra;
}

void FaultInjector::before_each(Operation operation, std::function<void()> hook) {
    hooks_[operation] = std::move(hook);
}

int FaultInjector::calls(Operation operation) const {
    auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
}

const FaultInjector::Fault* FaultInjector::planned_fault(Operation operation,
                                                         const std::string& path) {
    const int nth = ++calls_[operation];
    if (auto hook = hooks_.find(operation); hook != hooks_.end()) hook->second();
    auto& planned = faults_[operation];
    if (auto fault = planned.find(nth); fault != planned.end()) return &fault->second;
    for (const PathFault& rule : path_faults_) {
        if (rule.operation == operation && path.find(rule.path_part) != std::string::npos) {
            matched_ = Fault{rule.status, false, 0};
            return &matched_;
        }
    }
    return nullptr;
}

std::string FaultInjector::path_of(Key key) const {
    if (key >= kClassesRoot && key <= kUsers) return "root" + std::to_string(key - kClassesRoot);
    auto opened = open_.find(key);
    return opened == open_.end() ? std::string("?") : opened->second;
}

std::string FaultInjector::full_path(Key parent, const char* path) const {
    std::string full = path_of(parent);
    if (path != nullptr && *path != '\0') full += "\\" + lower(path);
    return full;
}

template <typename Call>
Status FaultInjector::opening(Operation operation, Key parent, const char* path, Key* key,
                              Call call) {
    const std::string full = full_path(parent, path);
    if (const Fault* fault = planned_fault(operation, full)) {
        if (fault->leaves_handle) *key = fault->left_behind;
        return fault->status;
    }
    const Status status = call();
    if (status == kSuccess) {
        open_[*key] = full;
        ++keys_opened_;
    }
    return status;
}

Status FaultInjector::open_key(void* context, Key parent, const char* path, std::uint32_t access,
                               Key* key) {
    FaultInjector& injector = self(context);
    const RegistryBackend& backend = injector.wrapped_;
    return injector.opening(Operation::kOpenKey, parent, path, key, [&] {
        return backend.open_key(backend.context, parent, path, access, key);
    });
}

Status FaultInjector::create_key(void* context, Key parent, const char* path, std::uint32_t access,
                                 Key* key) {
    FaultInjector& injector = self(context);
    const RegistryBackend& backend = injector.wrapped_;
    return injector.opening(Operation::kCreateKey, parent, path, key, [&] {
        return backend.create_key(backend.context, parent, path, access, key);
    });
}

template <typename Call>
Status FaultInjector::reading(Operation operation, const std::string& path, std::uint8_t* data,
                              std::uint32_t* size, Call call) {
    if (const Fault* fault = planned_fault(operation, path)) return fault->status;
    const std::uint32_t offered = *size;
    const Status status = call();
    if (data == nullptr) return status;
    auto overstated = overstated_reads_.find(++reads_);
    if (status == kSuccess && overstated != overstated_reads_.end()) {
        *size = offered + overstated->second;
    }
    return status;
}

Status FaultInjector::query_value(void* context, Key key, const char* name, std::uint8_t* data,
                                  std::uint32_t* size) {
    FaultInjector& injector = self(context);
    const RegistryBackend& backend = injector.wrapped_;
    return injector.reading(Operation::kQueryValue, injector.path_of(key), data, size, [&] {
        return backend.query_value(backend.context, key, name, data, size);
    });
}

Status FaultInjector::query_value_at(void* context, Key parent, const char* path, const char* name,
                                     std::uint8_t* data, std::uint32_t* size) {
    FaultInjector& injector = self(context);
    const RegistryBackend& backend = injector.wrapped_;
    return injector.reading(
        Operation::kQueryValueAt, injector.full_path(parent, path), data, size,
        [&] { return backend.query_value_at(backend.context, parent, path, name, data, size); });
}

Status FaultInjector::set_value(void* context, Key key, const char* name, std::uint32_t type,
                                const std::uint8_t* data, std::uint32_t size) {
    FaultInjector& injector = self(context);
    if (const Fault* fault = injector.planned_fault(Operation::kSetValue, injector.path_of(key))) {
        return fault->status;
    }
    const RegistryBackend& backend = injector.wrapped_;
    return backend.set_value(backend.context, key, name, type, data, size);
}

Status FaultInjector::close_key(void* context, Key key) {
    FaultInjector& injector = self(context);
    if (const Fault* fault = injector.planned_fault(Operation::kCloseKey, injector.path_of(key))) {
        return fault->status;
    }
    if (injector.open_.erase(key) != 0) {
        ++injector.keys_closed_;
    } else {
        ++injector.foreign_closes_;
    }
    const RegistryBackend& backend = injector.wrapped_;
    return backend.close_key(backend.context, key);
}

}  // namespace quorvel::platform
