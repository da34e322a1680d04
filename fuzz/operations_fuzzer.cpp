// Call sequences (call_sequence.h) through the four exports over the registry service itself,
// with the service's own RegCloseKey, RegDeleteKeyA and RegDeleteValueA between them. The
// service keeps its hives open from one input to the next; each input starts from their
// pristine content, restored into them (hive_folder.h), so an input saved from a failure
// fails again when run alone.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>

#include "call_sequence.h"
#include "hive_folder.h"
#include "quorvel_registry.h"

namespace quorvel::fuzz {
namespace {

constexpr int kMaxCallsPerInput = 64;

class ServiceCalls final : public HostCalls {
  public:
    bool close_key(std::uint32_t key) override { return RegCloseKey(key) == ERROR_SUCCESS; }
    bool delete_key(std::uint32_t parent, const char* path) override {
        return RegDeleteKeyA(parent, path) == ERROR_SUCCESS;
    }
    std::optional<bool> delete_value(std::uint32_t parent, const char* path,
                                     const char* name) override {
        HKEY writable = 0;
        if (RegOpenKeyExA(parent, path, 0, KEY_ALL_ACCESS, &writable) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        const LONG deleted = RegDeleteValueA(writable, name);
        RegCloseKey(writable);
        return deleted == ERROR_SUCCESS;
    }
};

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorvel::fuzz::HiveFolder::get().restore_pristine();
    FuzzedDataProvider in(data, size);
    quorvel::fuzz::ServiceCalls service;
    quorvel::fuzz::run_call_sequence(in, service, quorvel::fuzz::kMaxCallsPerInput);
    return 0;
}
