#include "rules_model.h"

#include <unordered_map>

#include "key_path.h"

namespace quorvel::fuzz {
namespace {

constexpr std::uint32_t kClassesRoot = 0x80000000u;
constexpr std::uint32_t kCurrentUser = 0x80000001u;
constexpr std::uint32_t kLocalMachine = 0x80000002u;
constexpr std::uint32_t kUsers = 0x80000003u;

constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;
constexpr std::size_t kMaxDepth = 512;
constexpr std::size_t kMaxCreatedPerWrite = 32;

using Hive = RulesModel::Place::Hive;

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool well_formed_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            extra = 0;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max) return false;
        }
        i += extra + 1;
    }
    return true;
}

// The same few names come back call after call, some of 16,383 characters: each is folded and
// counted once, while the cache is small.
struct NameFacts {
    std::string folded;
    std::size_t characters = 0;
};

std::unordered_map<std::string, NameFacts>& known_names() {
    static auto* const known = new std::unordered_map<std::string, NameFacts>();
    return *known;
}

std::unordered_map<std::string, std::optional<std::vector<std::string>>>& known_paths() {
    static auto* const known =
        new std::unordered_map<std::string, std::optional<std::vector<std::string>>>();
    return *known;
}

const NameFacts& facts(const std::string& name) {
    auto& known = known_names();
    if (const auto found = known.find(name); found != known.end()) return found->second;
    if (known.size() >= 512) known.clear();
    NameFacts made;
    made.folded = service::folded(name);
    if (well_formed_utf8(name)) {
        for (const char c : name) {
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++made.characters;
        }
    } else {
        made.characters = name.size();
    }
    return known.emplace(name, std::move(made)).first->second;
}

}  // namespace

void forget_names() {
    known_names().clear();
    known_paths().clear();
}

std::string fold(const std::string& name) {
    return facts(name).folded;
}

std::size_t characters(const std::string& name) {
    return facts(name).characters;
}

bool RulesModel::gives_back_itself(std::uint32_t parent, const char* path) {
    return parent >= kClassesRoot && parent <= kUsers && (path == nullptr || path[0] == '\0');
}

RulesModel::RulesModel(std::string user_id) : user_id_(std::move(user_id)) {
    // Every machine hive starts with these.
    auto software = make_key();
    software->children[fold("Classes")] = make_key();
    machine_.children[fold("Software")] = std::move(software);
    machine_.children[fold("System")] = make_key();
}

void RulesModel::opened(std::uint32_t handle, const Place& place) {
    const Key* key = find(place);
    handles_[handle] = Opened{place, key != nullptr ? key->serial : 0};
}

std::uint32_t RulesModel::reserved_key(std::int32_t selector) {
    switch (selector) {
        case 1:
            return kCurrentUser;
        case 2:
            return kLocalMachine;
        case 3:
            return kUsers;
        default:
            return kClassesRoot;
    }
}

std::optional<RulesModel::Place> RulesModel::resolve(std::uint32_t parent) const {
    switch (parent) {
        case kClassesRoot:
            return Place{Hive::kClasses, {}};
        case kCurrentUser:
            return Place{Hive::kUser, {}};
        case kLocalMachine:
            return Place{Hive::kMachine, {}};
        case kUsers:
            return Place{Hive::kUsers, {}};
        default:
            break;
    }
    const auto found = handles_.find(parent);
    if (found == handles_.end()) return std::nullopt;
    const Opened& opened = found->second;
    if (opened.place.hive == Hive::kUsers) return opened.place;
    // A key of the view is found by its path on every call.
    if (opened.place.hive == Hive::kClasses) {
        return find(opened.place) ? std::optional<Place>(opened.place) : std::nullopt;
    }
    const Key* key = find(opened.place);
    if (key == nullptr || key->serial != opened.serial) return std::nullopt;
    return opened.place;
}

std::optional<std::vector<std::string>> RulesModel::parse(const char* path) {
    if (path == nullptr) return std::vector<std::string>();
    // Paths come back: a write and the reads of what it wrote, a tree climbed step by step.
    auto& known = known_paths();
    std::string text(path);
    if (const auto found = known.find(text); found != known.end()) return found->second;
    if (known.size() >= 256) known.clear();
    std::optional<std::vector<std::string>> names(std::in_place);
    if (!text.empty() && text.front() == '\\') names.reset();
    std::size_t begin = 0;
    while (names && begin <= text.size()) {
        std::size_t end = text.find('\\', begin);
        if (end == std::string::npos) end = text.size();
        if (end > begin) {
            const NameFacts& name = facts(text.substr(begin, end - begin));
            if (name.characters > kMaxKeyName) {
                names.reset();
                break;
            }
            names->push_back(name.folded);
        }
        begin = end + 1;
    }
    return known.emplace(std::move(text), std::move(names)).first->second;
}

std::optional<RulesModel::Target> RulesModel::target(std::uint32_t parent, const char* path) const {
    std::optional<Place> start = resolve(parent);
    if (!start) return std::nullopt;
    std::optional<std::vector<std::string>> names = parse(path);
    if (!names) return std::nullopt;
    Target out{*start, std::move(*names)};
    if (out.start.hive == Hive::kUsers && !out.names.empty()) {
        if (out.names.front() != fold(user_id_)) return std::nullopt;
        out.start = Place{Hive::kUser, {}};
        out.names.erase(out.names.begin());
    }
    const std::size_t below = out.start.hive == Hive::kClasses ? 2 : 0;  // Software\Classes
    if (below + out.start.names.size() + out.names.size() > kMaxDepth) return std::nullopt;
    return out;
}

RulesModel::Key* RulesModel::root(Hive hive) {
    return hive == Hive::kMachine ? &machine_ : &user_;
}

RulesModel::Place RulesModel::concrete(const Place& place) const {
    if (place.hive != Hive::kClasses) return place;
    std::vector<std::string> names = {fold("Software"), fold("Classes")};
    names.insert(names.end(), place.names.begin(), place.names.end());
    Place user{Hive::kUser, names};
    if (find(user) != nullptr) return user;
    return Place{Hive::kMachine, names};
}

const RulesModel::Key* RulesModel::find(const Place& given) const {
    const Place place = concrete(given);
    if (place.hive == Hive::kUsers) return nullptr;
    const Key* key = place.hive == Hive::kMachine ? &machine_ : &user_;
    for (const std::string& name : place.names) {
        const auto child = key->children.find(name);
        if (child == key->children.end()) return nullptr;
        key = child->second.get();
    }
    return key;
}

std::optional<RulesModel::Place> RulesModel::open(std::uint32_t parent, const char* path) const {
    const std::optional<Target> t = target(parent, path);
    if (!t) return std::nullopt;
    if (t->start.hive == Hive::kUsers) return t->start;
    Place place = t->start;
    place.names.insert(place.names.end(), t->names.begin(), t->names.end());
    if (find(place) == nullptr) return std::nullopt;
    return place;
}

std::string RulesModel::get_value(std::uint32_t parent, const char* path, const char* name) const {
    const std::optional<Place> place = open(parent, path);
    if (!place) return {};
    const Key* key = find(*place);
    if (key == nullptr) return {};
    const auto value = key->values.find(fold(name != nullptr ? name : ""));
    if (value == key->values.end()) return {};
    return value->second.substr(0, value->second.find('\0'));
}

int RulesModel::set_value(std::uint32_t parent, const char* path, const char* name,
                          const char* data, bool value_refused) {
    if (data == nullptr) return 0;
    const std::optional<Place> place = create(parent, path);
    if (!place || value_refused) return 0;
    return put(*place, name != nullptr ? name : "", data) ? 1 : 0;
}

bool RulesModel::put(const Place& place, const std::string& name, std::string bytes) {
    if (characters(name) > kMaxValueName) return false;
    Key* key = const_cast<Key*>(find(place));
    if (key == nullptr) return false;
    key->values[fold(name)] = std::move(bytes);
    return true;
}

const std::string* RulesModel::value_of(std::uint32_t key, const char* name) const {
    const std::optional<Place> place = resolve(key);
    return place ? value_in(*place, name) : nullptr;
}

const std::string* RulesModel::value_in(const Place& place, const char* name) const {
    const Key* found = find(place);
    if (found == nullptr) return nullptr;
    const auto value = found->values.find(fold(name != nullptr ? name : ""));
    return value == found->values.end() ? nullptr : &value->second;
}

std::optional<RulesModel::Place> RulesModel::create(std::uint32_t parent, const char* path) {
    const std::optional<Target> t = target(parent, path);
    if (!t || t->start.hive == Hive::kUsers) return std::nullopt;
    // Named as an open of the same path names it, so that a key of HKEY_CLASSES_ROOT's view is
    // found by its path on every call.
    Place made = t->start;
    made.names.insert(made.names.end(), t->names.begin(), t->names.end());
    Target where = *t;
    if (where.start.hive == Hive::kClasses) {
        // The deepest key of the path that the view has decides the hive: the user's when only
        // the user's classes have it, else the machine's.
        std::vector<std::string> full = where.start.names;
        full.insert(full.end(), where.names.begin(), where.names.end());
        std::size_t k = full.size() + 1;
        Place chosen;
        bool found = false;
        while (k-- > where.start.names.size()) {
            const std::vector<std::string> prefix(full.begin(), full.begin() + k);
            const Place view{Hive::kClasses, prefix};
            if (find(view) == nullptr) continue;
            chosen = concrete(view);
            if (chosen.hive == Hive::kUser && k < full.size()) {
                // The user's key decides only when the machine's classes lack it.
                Place machine = chosen;
                machine.hive = Hive::kMachine;
                if (find(machine) != nullptr) chosen = machine;
            }
            found = true;
            break;
        }
        if (!found) return std::nullopt;
        where.start = chosen;
        where.names.assign(full.begin() + static_cast<std::ptrdiff_t>(k), full.end());
    }
    Key* key = root(where.start.hive);
    for (const std::string& name_at : where.start.names) key = key->children.at(name_at).get();
    std::size_t existing = 0;
    Key* deepest = key;
    while (existing < where.names.size()) {
        const auto child = deepest->children.find(where.names[existing]);
        if (child == deepest->children.end()) break;
        deepest = child->second.get();
        ++existing;
    }
    if (existing < where.names.size()) {
        const bool below_machine_root =
            where.start.hive == Hive::kMachine && where.start.names.empty();
        if (existing == 0 && below_machine_root) return std::nullopt;
        if (where.names.size() - existing > kMaxCreatedPerWrite) return std::nullopt;
        for (std::size_t i = existing; i < where.names.size(); ++i) {
            auto& child = deepest->children[where.names[i]];
            child = make_key();
            deepest = child.get();
        }
    }
    return made;
}

bool RulesModel::delete_key(std::uint32_t parent, const char* sub_key) {
    if (sub_key == nullptr) return false;
    std::optional<Place> start = resolve(parent);
    std::optional<std::vector<std::string>> names = parse(sub_key);
    if (!start || !names) return false;
    const bool predefined = parent >= kClassesRoot && parent <= kUsers;
    if (names->empty() && predefined) return false;
    if (start->hive == Hive::kUsers) {
        if (names->empty() || names->front() != fold(user_id_)) return false;
        names->erase(names->begin());
        if (names->empty()) return false;
        start = Place{Hive::kUser, {}};
    }
    std::vector<std::string> full = start->names;
    full.insert(full.end(), names->begin(), names->end());
    if (start->hive == Hive::kClasses) {
        // The key the view shows goes.
        const Place shown = concrete(Place{Hive::kClasses, full});
        start = Place{shown.hive, {}};
        full = shown.names;
    }
    if (full.empty()) return false;  // the hive's root
    const bool machine = start->hive == Hive::kMachine;
    const std::vector<std::string> classes_root = {"software", "classes"};
    if (machine && (full.size() == 1 || full == classes_root)) return false;
    const Key* key = find(Place{start->hive, full});
    if (key == nullptr || !key->children.empty()) return false;
    Key* holder = root(start->hive);
    for (std::size_t i = 0; i + 1 < full.size(); ++i) holder = holder->children.at(full[i]).get();
    holder->children.erase(full.back());
    return true;
}

bool RulesModel::delete_value(std::uint32_t parent, const char* path, const char* name) {
    const std::optional<Place> place = open(parent, path);
    if (!place || place->hive == Hive::kUsers) return false;
    Key* key = const_cast<Key*>(find(*place));
    return key != nullptr && key->values.erase(fold(name != nullptr ? name : "")) > 0;
}

std::string RulesModel::describe(const Place& place) {
    std::string out = place.hive == Hive::kUser      ? "HKCU"
                      : place.hive == Hive::kMachine ? "HKLM"
                      : place.hive == Hive::kClasses ? "HKCR"
                                                     : "HKU";
    for (const std::string& name : place.names) {
        out += "\\" + (name.size() > 24 ? name.substr(0, 24) + "..." : name);
    }
    return out;
}

}  // namespace quorvel::fuzz
