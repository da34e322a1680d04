#include "call_sequence.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "call_arguments.h"
#include "quorvel.h"

namespace quorvel::fuzz {

void report_mismatch(const std::string& call, const std::string& got, const std::string& expected) {
    std::fprintf(stderr, "model mismatch: %s\n  gave     %s\n  expected %s\n", call.c_str(),
                 got.c_str(), expected.c_str());
    std::abort();
}

namespace {

class Run {
  public:
    Run(FuzzedDataProvider& in, HostCalls& host)
        : in_(in),
          host_(host),
          user_id_(std::to_string(getuid())),
          make_(in, user_id_, host.deepest()),
          model_(user_id_) {}

    void step() {
        // A host that plans no interference reads the steps as they always were read, so
        // that its seeds keep their meaning.
        switch (in_.ConsumeIntegralInRange<int>(0, host_.interferes() ? 14 : 13)) {
            case 0:
                reserved_key();
                break;
            case 1:
            case 2:
                sub_key();
                break;
            case 3:
            case 4:
            case 5:
                get_value();
                break;
            case 6:
            case 7:
                set_value();
                break;
            case 8:
                close_key();
                break;
            case 9:
                climb();
                break;
            case 10:
            case 11:
                recall();
                break;
            case 12:
                delete_key();
                break;
            case 13:
                delete_value();
                break;
            case 14:
                host_.plan_interference(in_, model_, open_);
                break;
        }
    }

    void close_all() {
        for (const std::uint32_t handle : open_) host_.close_key(handle);
        open_.clear();
    }

  private:
    const char* pass(const Arg& arg) const {
        switch (arg.kind) {
            case Arg::Kind::kNull:
                return nullptr;
            case Arg::Kind::kText:
                return arg.text.c_str();
            case Arg::Kind::kLastResult:
                return last_result_;
        }
        return nullptr;
    }

    std::uint32_t parent() {
        switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
            case 0:
            case 1:
            case 2:
            case 3:
                return RulesModel::reserved_key(in_.ConsumeIntegralInRange<int>(0, 3));
            case 4:
            case 5:
            case 6:
                if (!open_.empty()) return pick(open_);
                return RulesModel::reserved_key(1);
            case 7:
                if (!closed_.empty()) return pick(closed_);
                return 0;
            case 8:
                return 0;
            default:
                return in_.ConsumeIntegral<std::uint32_t>();
        }
    }

    std::uint32_t pick(const std::vector<std::uint32_t>& from) {
        return from[in_.ConsumeIntegralInRange<std::size_t>(0, from.size() - 1)];
    }

    // What an argument holds when the model reads it; the call itself gets the pointer.
    std::string seen(const Arg& arg) const {
        return arg.kind == Arg::Kind::kLastResult ? std::string(last_result_) : arg.text;
    }
    const char* for_model(const Arg& arg, std::string& holder) const {
        if (arg.kind == Arg::Kind::kNull) return nullptr;
        holder = seen(arg);
        return holder.c_str();
    }

    void reserved_key() {
        const auto selector = in_.ConsumeIntegral<std::int32_t>();
        const std::uint32_t got = GetReservedKey(selector);
        const std::uint32_t expected = RulesModel::reserved_key(selector);
        if (got != expected) {
            report_mismatch("GetReservedKey(" + std::to_string(selector) + ")", std::to_string(got),
                            std::to_string(expected));
        }
    }

    void sub_key() {
        const std::uint32_t key = parent();
        const Arg p = make_.path();
        std::string path_text;
        const std::uint32_t got = GetSubKey(key, pass(p));
        const Interference interference = host_.after_export(open_, got);
        auto expected = model_.open(key, for_model(p, path_text));
        if (interference.open_failed) expected.reset();
        const std::string call =
            "GetSubKey(" + std::to_string(key) + ", " + shown(for_model(p, path_text)) + ")";
        if (!expected) {
            if (got != 0) report_mismatch(call, std::to_string(got), "0");
            return;
        }
        if (RulesModel::gives_back_itself(key, for_model(p, path_text))) {
            if (got != key) report_mismatch(call, std::to_string(got), std::to_string(key));
            return;
        }
        if (got == 0) report_mismatch(call, "0", "a handle to " + RulesModel::describe(*expected));
        if (model_.resolve(got)) report_mismatch(call, std::to_string(got), "a handle not in use");
        model_.opened(got, *expected);
        open_.push_back(got);
        for (auto it = closed_.begin(); it != closed_.end(); ++it) {
            if (*it == got) {
                closed_.erase(it);
                break;
            }
        }
    }

    void get_value() {
        const std::uint32_t key = parent();
        const Arg p = make_.path();
        const Arg n = make_.value_name();
        std::string path_text;
        std::string name_text;
        const char* model_path = for_model(p, path_text);
        const char* model_name = for_model(n, name_text);
        const char* got = GetValueData(key, pass(p), pass(n));
        const std::string call = "GetValueData(" + std::to_string(key) + ", " + shown(model_path) +
                                 ", " + shown(model_name) + ")";
        check_read(call, got, key, model_path, model_name);
    }

    void set_value() {
        const std::uint32_t key = parent();
        const Arg p = make_.path();
        const Arg n = make_.value_name();
        const Arg d = make_.data();
        write(key, p, n, d);
    }

    void write(std::uint32_t key, const Arg& p, const Arg& n, const Arg& d) {
        std::string path_text;
        std::string name_text;
        std::string data_text;
        const char* model_path = for_model(p, path_text);
        const char* model_name = for_model(n, name_text);
        const char* model_data = for_model(d, data_text);
        const int got = SetValueData(key, pass(p), pass(n), pass(d));
        const Interference interference = host_.after_export(open_, 0);
        // A refused create changes nothing; a refused store leaves the keys made for it.
        const int expected = interference.open_failed
                                 ? 0
                                 : model_.set_value(key, model_path, model_name, model_data,
                                                    interference.store_failed);
        if (got != expected) {
            report_mismatch("SetValueData(" + std::to_string(key) + ", " + shown(model_path) +
                                ", " + shown(model_name) + ", " + shown(model_data) + ")",
                            std::to_string(got), std::to_string(expected));
        }
        if (got == 1 && written_.size() < 64) {
            written_.push_back({key, model_path ? Arg{Arg::Kind::kText, model_path} : Arg{},
                                model_name ? Arg{Arg::Kind::kText, model_name} : Arg{}});
        }
    }

    // Goes back to something written earlier, as hosts read what they stored, spelt anew:
    // reads that find something, and keys that exist.
    void recall() {
        if (written_.empty()) return;
        Written w = written_[in_.ConsumeIntegralInRange<std::size_t>(0, written_.size() - 1)];
        if (w.path.kind == Arg::Kind::kText) w.path.text = make_.respelt(w.path.text);
        if (w.name.kind == Arg::Kind::kText) w.name.text = make_.respelt(w.name.text);
        std::string path_text;
        std::string name_text;
        const char* model_path = for_model(w.path, path_text);
        const char* model_name = for_model(w.name, name_text);
        const std::string call =
            "(" + std::to_string(w.parent) + ", " + shown(model_path) + ", " + shown(model_name);
        if (in_.ConsumeBool()) {
            const std::uint32_t got = GetSubKey(w.parent, pass(w.path));
            auto expected = model_.open(w.parent, model_path);
            if (host_.after_export(open_, got).open_failed) expected.reset();
            if ((got != 0) != expected.has_value()) {
                report_mismatch("GetSubKey" + call + ")", std::to_string(got),
                                expected ? "a handle" : "0");
            }
            // Kept open: handles to keys that get removed later are what the model checks.
            if (got != 0 && !RulesModel::gives_back_itself(w.parent, model_path)) {
                model_.opened(got, *expected);
                open_.push_back(got);
            }
            return;
        }
        const char* got = GetValueData(w.parent, pass(w.path), pass(w.name));
        check_read("GetValueData" + call + ")", got, w.parent, model_path, model_name);
    }

    void close_key() {
        if (open_.empty()) return;
        const std::size_t index = in_.ConsumeIntegralInRange<std::size_t>(0, open_.size() - 1);
        const std::uint32_t handle = open_[index];
        if (!host_.close_key(handle)) {
            report_mismatch("RegCloseKey(" + std::to_string(handle) + ")", "a failure", "0");
        }
        model_.closed(handle);
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(index));
        closed_.push_back(handle);
    }

    // A key written earlier, or any path: RegDeleteKeyA, which takes only keys without
    // sub-keys, so that what was just written is what mostly goes.
    void delete_key() {
        std::uint32_t key = 0;
        Arg p;
        const int way = in_.ConsumeIntegralInRange<int>(0, 2);
        if (way == 0 && !open_.empty()) {
            // An open handle's own key: the handle stays open, on a removed key.
            key = pick(open_);
            p = Arg{Arg::Kind::kText, ""};
        } else if (way == 1 && !written_.empty()) {
            const Written& w =
                written_[in_.ConsumeIntegralInRange<std::size_t>(0, written_.size() - 1)];
            key = w.parent;
            p = w.path;
            if (p.kind == Arg::Kind::kText) p.text = make_.respelt(p.text);
        } else {
            key = parent();
            p = make_.path();
        }
        std::string path_text;
        const char* model_path = for_model(p, path_text);
        const bool expected = model_.delete_key(key, model_path);
        const bool got = host_.delete_key(key, pass(p));
        if (got != expected) {
            report_mismatch("RegDeleteKeyA(" + std::to_string(key) + ", " + shown(model_path) + ")",
                            got ? "0" : "a failure", expected ? "0" : "a failure");
        }
    }

    // RegDeleteValueA through a key opened for writing, as the platform's editors do it.
    void delete_value() {
        std::uint32_t key = 0;
        Arg p;
        Arg n;
        if (!written_.empty() && in_.ConsumeBool()) {
            const Written& w =
                written_[in_.ConsumeIntegralInRange<std::size_t>(0, written_.size() - 1)];
            key = w.parent;
            p = w.path;
            n = w.name;
            if (n.kind == Arg::Kind::kText) n.text = make_.respelt(n.text);
        } else {
            key = parent();
            p = make_.path();
            n = make_.value_name();
        }
        std::string path_text;
        std::string name_text;
        const char* model_path = for_model(p, path_text);
        const char* model_name = for_model(n, name_text);
        const std::string call = "(" + std::to_string(key) + ", " + shown(model_path) + ")";
        const bool opens = model_.open(key, model_path).has_value();
        const std::optional<bool> got = host_.delete_value(key, pass(p), pass(n));
        if (got.has_value() != opens) {
            report_mismatch("RegOpenKeyExA" + call, got ? "0" : "a failure",
                            opens ? "0" : "a failure");
        }
        if (!got) return;
        const bool expected = model_.delete_value(key, model_path, model_name);
        if (*got != expected) {
            report_mismatch("RegDeleteValueA" + call + " of " + shown(model_name),
                            *got ? "0" : "a failure", expected ? "0" : "a failure");
        }
    }

    // A tree built up to 34 levels a write (32 is the most one write may make), as deep as the
    // input asks: 512 levels and beyond.
    void climb() {
        const std::size_t levels = in_.ConsumeIntegralInRange<std::size_t>(1, host_.deepest());
        const std::size_t step = in_.ConsumeIntegralInRange<std::size_t>(30, 34);
        for (std::size_t depth = step;; depth += step) {
            const std::size_t now = depth < levels ? depth : levels;
            Arg p{Arg::Kind::kText, repeat("d\\", now)};
            p.text.pop_back();
            write(RulesModel::reserved_key(1), p, Arg{Arg::Kind::kText, "v"},
                  Arg{Arg::Kind::kText, std::to_string(now)});
            if (now == levels) break;
        }
    }

    // What GetValueData must have given, worked out once the call is over: the platform may
    // have changed the value while it was read, or refused part of the read.
    void check_read(const std::string& call, const char* got, std::uint32_t key,
                    const char* model_path, const char* model_name) {
        const Interference interference = host_.after_export(open_, 0);
        std::string expected = model_.get_value(key, model_path, model_name);
        if (got == nullptr) report_mismatch(call, "null", shown(expected.c_str()));
        if (interference.open_failed || interference.read_failed) {
            // A spurious "more data" on the read itself is taken as a value that grew: the
            // read may go on to the value.
            if (!interference.read_may_retry || interference.open_failed || *got == '\0') {
                expected.clear();
            }
        }
        if (expected != got) report_mismatch(call, shown(got), shown(expected.c_str()));
        last_result_ = got;
    }

    FuzzedDataProvider& in_;
    HostCalls& host_;
    std::string user_id_;
    ArgumentMaker make_;
    RulesModel model_;
    std::vector<std::uint32_t> open_;
    std::vector<std::uint32_t> closed_;
    struct Written {
        std::uint32_t parent;
        Arg path;
        Arg name;
    };
    std::vector<Written> written_;
    const char* last_result_ = "";
};

}  // namespace

void run_call_sequence(FuzzedDataProvider& in, HostCalls& host, int calls) {
    Run run(in, host);
    for (int call = 0; call < calls && in.remaining_bytes() > 0; ++call) run.step();
    run.close_all();
    // An input ends with the memory it started with, so that libFuzzer's leak check (which
    // follows any input that ends with more) runs only where something leaked: the thread's
    // result text is let go, the model's names forgotten.
    GetValueData(0, "", "");
    forget_names();
}

}  // namespace quorvel::fuzz
