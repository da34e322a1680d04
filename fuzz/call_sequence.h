// Random sequences of calls through the four exports, and a host's RegCloseKey, RegDeleteKeyA
// and RegDeleteValueA between them, each answer checked against the rules model
// (rules_model.h). A wrong answer aborts with what was called, what came back and what the
// model expected. The arguments are call_arguments.h's; the parents are the roots, open
// handles, closed ones and forged values.
//
// The calls beside the exports, and what the platform under the library does meanwhile, are
// the HostCalls of the target: the registry service itself, or a model backend that the
// library reaches through the fault injector.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rules_model.h"

namespace quorvel::fuzz {

// What the platform refused the library during one export call.
struct Interference {
    bool open_failed = false;     // an open or a create of a key
    bool read_failed = false;     // a query of a value
    bool read_may_retry = false;  // every refused query answered "more data"
    bool store_failed = false;    // the store of a value, after its key was made
};

class HostCalls {
  public:
    virtual ~HostCalls() = default;

    // RegCloseKey on a key that GetSubKey gave: whether it succeeded.
    virtual bool close_key(std::uint32_t key) = 0;
    // RegDeleteKeyA: whether it succeeded.
    virtual bool delete_key(std::uint32_t parent, const char* path) = 0;
    // RegOpenKeyExA for writing, then RegDeleteValueA through that key: nothing when the open
    // failed, else whether the deletion succeeded.
    virtual std::optional<bool> delete_value(std::uint32_t parent, const char* path,
                                             const char* name) = 0;

    // How many levels deep paths and trees go: beyond 512, the most a tree may have, where the
    // registry's own depth limit is under test.
    virtual std::size_t deepest() const { return 530; }
    // Whether plan_interference does anything: the inputs of a host that does have a step
    // more to choose from.
    virtual bool interferes() const { return false; }
    // A step of the input's own: the platform may plan to refuse or bend calls still to come.
    // model is the sequence's, for changes the platform makes to values meanwhile; held are
    // the keys the host holds.
    virtual void plan_interference(FuzzedDataProvider& in, RulesModel& model,
                                   const std::vector<std::uint32_t>& held) {
        (void)in;
        (void)model;
        (void)held;
    }
    // After every export call: what the platform refused during it. A host that can tell
    // checks here that the library left no key of its own open; given is the key the call
    // handed to the host (GetSubKey's), not yet among held, or 0.
    virtual Interference after_export(const std::vector<std::uint32_t>& held, std::uint32_t given) {
        (void)held;
        (void)given;
        return {};
    }
};

// Runs up to calls steps of the input, then closes every key the host still holds.
void run_call_sequence(FuzzedDataProvider& in, HostCalls& host, int calls);

[[noreturn]] void report_mismatch(const std::string& call, const std::string& got,
                                  const std::string& expected);

}  // namespace quorvel::fuzz
