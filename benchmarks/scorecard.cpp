#include "scorecard.h"

#include <cstdio>
#include <string>

namespace quorvel::bench {

bool Figure::met() const {
    if (!measured) return false;
    switch (bound) {
        case Bound::kAtMost:
            return value <= limit;
        case Bound::kAtLeast:
            return value >= limit;
        case Bound::kNone:
            break;
    }
    return true;
}

namespace {

// Three significant digits, and whole numbers as they are rather than as powers of ten.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, value >= 1000 || value <= -1000 ? "%.0f" : "%.3g", value);
    return text;
}

}  // namespace

void Scorecard::print() const {
    std::printf("\n%-58s %14s   %-16s %s\n", "figure", "value", "target", "verdict");
    for (const Figure& f : figures_) {
        char value[32] = "not measured";
        if (f.measured) {
            std::snprintf(value, sizeof value, "%s %s", number(f.value).c_str(), f.unit.c_str());
        }
        char target[32] = "(reported)";
        if (f.bound != Bound::kNone) {
            std::snprintf(target, sizeof target, "%s %s %s",
                          f.bound == Bound::kAtMost ? "<=" : ">=", number(f.limit).c_str(),
                          f.unit.c_str());
        }
        const char* verdict = f.bound == Bound::kNone && f.measured ? ""
                              : f.met()                             ? "met"
                                                                    : "MISSED";
        std::printf("%-58s %14s   %-16s %s\n", f.what.c_str(), value, target, verdict);
        if (!f.note.empty()) std::printf("    %s\n", f.note.c_str());
    }
    std::fflush(stdout);
}

bool Scorecard::all_met() const {
    for (const Figure& f : figures_) {
        if (!f.met()) return false;
    }
    return true;
}

}  // namespace quorvel::bench
