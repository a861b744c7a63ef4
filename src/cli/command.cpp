#include "cli/command.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>

#include <fmt/format.h>

namespace ruvo::cli {

Command::Command(std::string use_line, std::string short_text)
    : use(std::move(use_line)), short_help(std::move(short_text)) {}

Command::~Command() = default;

Command& Command::AddCommand(std::unique_ptr<Command> child) {
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

void Command::BoolFlag(std::string name, char shorthand, std::string help, bool* target) {
    flags_.push_back({Flag::Type::Bool, std::move(name), shorthand, std::move(help), "", target, nullptr, nullptr});
}

void Command::StringFlag(std::string name, char shorthand, std::string help, std::string* target) {
    flags_.push_back(
        {Flag::Type::String, std::move(name), shorthand, std::move(help), *target, nullptr, target, nullptr});
}

void Command::StringListFlag(std::string name, char shorthand, std::string help, std::vector<std::string>* target) {
    flags_.push_back(
        {Flag::Type::StringList, std::move(name), shorthand, std::move(help), "", nullptr, nullptr, target});
}

void Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
    exclusive_groups_.push_back(std::move(names));
}

std::string Command::Name() const {
    const size_t sp = use.find(' ');
    return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
    if (parent_ == nullptr) return Name();
    return parent_->CommandPath() + " " + Name();
}

Command& Command::Root() { return parent_ == nullptr ? *this : parent_->Root(); }

Command* Command::FindChild(std::string_view name) const {
    for (const auto& c : children_) {
        if (c->Name() == name) return c.get();
    }
    return nullptr;
}

bool Command::Changed(std::string_view flag) const {
    for (const auto& f : flags_) {
        if (f.name == flag) return f.changed;
    }
    return false;
}

std::ostream& Command::Out() {
    if (out_ != nullptr) return *out_;
    return parent_ != nullptr ? parent_->Out() : std::cout;
}

std::ostream& Command::ErrOut() {
    if (err_ != nullptr) return *err_;
    return parent_ != nullptr ? parent_->ErrOut() : std::cerr;
}

std::istream& Command::In() {
    if (in_ != nullptr) return *in_;
    return parent_ != nullptr ? parent_->In() : std::cin;
}

// ---- help ------------------------------------------------------------------

namespace {

bool HasVisibleChildren(const Command& c) {
    return std::any_of(c.Commands().begin(), c.Commands().end(), [](const auto& ch) { return !ch->hidden; });
}

struct HelpFlagLine {
    std::string names;
    std::string help;
};

std::vector<HelpFlagLine> FlagLines(const Command& c) {
    std::vector<HelpFlagLine> lines;
    std::vector<const Flag*> flags;
    for (const auto& f : c.Flags()) flags.push_back(&f);
    std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    for (const Flag* f : flags) {
        std::string names =
            f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : fmt::format("      --{}", f->name);
        if (f->type == Flag::Type::String) names += " string";
        if (f->type == Flag::Type::StringList) names += " strings";
        std::string help = f->help;
        if (f->type == Flag::Type::String && !f->default_text.empty()) {
            help += fmt::format(" (default \"{}\")", f->default_text);
        }
        lines.push_back({names, help});
    }
    return lines;
}

}  // namespace

std::string Command::UsageLine() const {
    std::string line = CommandPath();
    const size_t sp = use.find(' ');
    if (sp != std::string::npos) line += use.substr(sp);
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

std::string Command::HelpText() {
    std::string out;
    const std::string& desc = long_help.empty() ? short_help : long_help;
    if (!desc.empty()) out += desc + "\n\n";
    out += "Usage:\n";
    if (Runnable()) out += "  " + UsageLine() + "\n";
    if (HasVisibleChildren(*this)) out += "  " + CommandPath() + " [command]\n";
    if (!example.empty()) out += "\nExamples:\n" + example + "\n";
    if (HasVisibleChildren(*this)) {
        std::vector<const Command*> kids;
        for (const auto& c : children_) {
            if (!c->hidden) kids.push_back(c.get());
        }
        std::sort(kids.begin(), kids.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
        size_t pad = 11;
        for (const Command* k : kids) pad = std::max(pad, k->Name().size());
        out += "\nAvailable Commands:\n";
        for (const Command* k : kids) out += fmt::format("  {:<{}} {}\n", k->Name(), pad, k->short_help);
    }
    std::vector<HelpFlagLine> lines = FlagLines(*this);
    lines.push_back({"  -h, --help", "help for " + Name()});
    if (parent_ == nullptr && !version.empty()) lines.push_back({"  -v, --version", "version for " + Name()});
    std::sort(lines.begin(), lines.end(), [](const HelpFlagLine& a, const HelpFlagLine& b) {
        return a.names.substr(a.names.find("--")) < b.names.substr(b.names.find("--"));
    });
    size_t width = 0;
    for (const auto& l : lines) width = std::max(width, l.names.size());
    out += "\nFlags:\n";
    for (const auto& l : lines) out += fmt::format("{:<{}}   {}\n", l.names, width, l.help);
    if (HasVisibleChildren(*this)) {
        out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", CommandPath());
    }
    return out;
}

// ---- execution -------------------------------------------------------------

void Command::ResetFlags() {
    for (auto& f : flags_) f.changed = false;
}

namespace {

// The boolean spellings a flag accepts after "=".
std::optional<bool> ParseBoolValue(std::string_view v) {
    std::string lower(v);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* t : {"1", "t", "true", "yes", "on"}) {
        if (lower == t) return true;
    }
    for (const char* f : {"0", "f", "false", "no", "off"}) {
        if (lower == f) return false;
    }
    return std::nullopt;
}

Error InvalidValue(std::string_view flag, std::string_view value, std::string_view want) {
    return Error(fmt::format("invalid value for {}: {} ({})", flag, Quote(value), want));
}

}  // namespace

Status Command::ParseFlags(const std::vector<std::string>& argv, std::vector<std::string>& positional, bool& help,
                           bool& show_version) {
    const bool has_version = parent_ == nullptr && !version.empty();
    // Sets one flag; `value` is what followed "=" or the flag's argument.
    auto set = [&](Flag& f, const std::string& spelled, std::optional<std::string> value) -> Status {
        f.changed = true;
        switch (f.type) {
            case Flag::Type::Bool: {
                if (!value) {
                    *f.bool_target = true;
                    return Ok();
                }
                auto b = ParseBoolValue(*value);
                if (!b) return Fail(InvalidValue(spelled, *value, "want true or false"));
                *f.bool_target = *b;
                return Ok();
            }
            case Flag::Type::String: *f.string_target = *value; return Ok();
            case Flag::Type::StringList: f.list_target->push_back(*value); return Ok();
        }
        return Ok();
    };
    // The built-in --help and --version flags take no value but a boolean.
    auto builtin = [&](bool& target, const std::string& spelled, const std::optional<std::string>& value) -> Status {
        if (!value) {
            target = true;
            return Ok();
        }
        auto b = ParseBoolValue(*value);
        if (!b) return Fail(InvalidValue(spelled, *value, "want true or false"));
        target = *b;
        return Ok();
    };
    auto find_long = [&](std::string_view name) -> Flag* {
        for (auto& f : flags_) {
            if (f.name == name) return &f;
        }
        return nullptr;
    };
    auto find_short = [&](char c) -> Flag* {
        for (auto& f : flags_) {
            if (f.shorthand == c) return &f;
        }
        return nullptr;
    };

    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "--") {
            // Everything after "--" is an argument, whatever it looks like.
            positional.insert(positional.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
            break;
        }
        if (a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        if (a.starts_with("--")) {
            const size_t eq = a.find('=');
            const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const std::string spelled = "--" + name;
            std::optional<std::string> value;
            if (eq != std::string::npos) value = a.substr(eq + 1);
            if (name == "help") {
                if (auto st = builtin(help, spelled, value); !st) return st;
                continue;
            }
            if (name == "version" && has_version) {
                if (auto st = builtin(show_version, spelled, value); !st) return st;
                continue;
            }
            Flag* f = find_long(name);
            if (f == nullptr) return Fail("unknown flag: " + spelled);
            if (f->type != Flag::Type::Bool && !value) {
                if (i + 1 >= argv.size()) return Fail("flag needs an argument: " + spelled);
                value = argv[++i];
            }
            if (auto st = set(*f, spelled, value); !st) return st;
            continue;
        }
        // One or more shorthands: "-h", "-ab", "-nvalue", "-n value", "-n=value".
        for (size_t k = 1; k < a.size(); ++k) {
            const char c = a[k];
            const std::string spelled = std::string("-") + c;
            std::optional<std::string> value;
            const bool has_eq = k + 1 < a.size() && a[k + 1] == '=';
            if (has_eq) value = a.substr(k + 2);
            if (c == 'h' || (c == 'v' && has_version)) {
                if (auto st = builtin(c == 'h' ? help : show_version, spelled, value); !st) return st;
                if (has_eq) break;
                continue;
            }
            Flag* f = find_short(c);
            if (f == nullptr) return Fail(fmt::format("unknown shorthand flag: '{}' in {}", c, a));
            if (f->type == Flag::Type::Bool) {
                if (auto st = set(*f, spelled, value); !st) return st;
                if (has_eq) break;
                continue;
            }
            // A value flag takes the rest of this word, or the next word.
            if (!has_eq && k + 1 < a.size()) value = a.substr(k + 1);
            if (!value) {
                if (i + 1 >= argv.size()) return Fail("flag needs an argument: " + spelled + " in " + a);
                value = argv[++i];
            }
            if (auto st = set(*f, spelled, value); !st) return st;
            break;
        }
    }
    return Ok();
}

Status Command::ValidateArgs(const std::vector<std::string>& positional) const {
    const int n = static_cast<int>(positional.size());
    switch (args.kind) {
        case ArgsRule::Kind::None:
            if (n > 0)
                return Fail(fmt::format("unknown command {} for {}", Quote(positional[0]), Quote(CommandPath())));
            break;
        case ArgsRule::Kind::Exact:
            if (n != args.n) return Fail(fmt::format("accepts {} arg(s), received {}", args.n, n));
            break;
        case ArgsRule::Kind::AtMost:
            if (n > args.n) return Fail(fmt::format("accepts at most {} arg(s), received {}", args.n, n));
            break;
        case ArgsRule::Kind::Arbitrary:
            // A group command given a name it does not know.
            if (n > 0 && !children_.empty()) {
                return Fail(fmt::format("unknown command {} for {}", Quote(positional[0]), Quote(CommandPath())));
            }
            break;
    }
    return Ok();
}

Status Command::ValidateFlagGroups() const {
    for (const auto& group : exclusive_groups_) {
        std::vector<std::string> set;
        for (const auto& name : group) {
            if (Changed(name)) set.push_back(name);
        }
        if (set.size() > 1) {
            std::sort(set.begin(), set.end());
            return Fail(
                fmt::format("if any flags in the group [{}] are set none of the others can be; [{}] were all set",
                            fmt::join(group, " "), fmt::join(set, " ")));
        }
    }
    return Ok();
}

Status Command::Execute(const std::vector<std::string>& argv) {
    if (parent_ == nullptr) AddDefaultCommands(*this);
    Status st = ExecuteInner(argv);
    if (!st) {
        Command* failed = executed_ != nullptr ? executed_ : this;
        if (!failed->silence_errors) ErrOut() << "Error: " << st.error().message() << "\n";
        ErrOut().flush();
    }
    Out().flush();
    return st;
}

Status Command::ExecuteInner(const std::vector<std::string>& argv) {
    // Walk down the tree: names of subcommands are taken until the first
    // argument that is not one. Flags may appear anywhere.
    Command* cmd = this;
    std::vector<std::string> rest;
    bool descending = true;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "--") {
            rest.insert(rest.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
            break;
        }
        if (a.size() > 1 && a[0] == '-') {
            rest.push_back(a);
            // A value-taking flag written as "--name value" or "-n value".
            const bool long_form = a.starts_with("--") && a.find('=') == std::string::npos;
            const bool short_form = !a.starts_with("--") && a.size() == 2;
            for (const auto& f : cmd->flags_) {
                if (f.type == Flag::Type::Bool) continue;
                if ((long_form && a.substr(2) == f.name) || (short_form && f.shorthand == a[1])) {
                    if (i + 1 < argv.size()) rest.push_back(argv[++i]);
                    break;
                }
            }
            continue;
        }
        if (descending) {
            if (Command* child = cmd->FindChild(a)) {
                cmd = child;
                continue;
            }
            descending = false;
        }
        rest.push_back(a);
    }
    executed_ = cmd;
    cmd->ResetFlags();

    std::vector<std::string> positional;
    bool help = false;
    bool show_version = false;
    if (auto st = cmd->ParseFlags(rest, positional, help, show_version); !st) return st;
    if (help) {
        cmd->Out() << cmd->HelpText();
        return Ok();
    }
    if (show_version) {
        cmd->Out() << version;
        return Ok();
    }
    if (!cmd->Runnable()) {
        if (auto st = cmd->ValidateArgs(positional); !st) return st;
        cmd->Out() << cmd->HelpText();
        return Ok();
    }
    if (auto st = cmd->ValidateArgs(positional); !st) return st;
    // Usage errors are reported before the pre-run hook may ask questions.
    if (auto st = cmd->ValidateFlagGroups(); !st) return st;
    if (persistent_pre_run) {
        if (auto st = persistent_pre_run(*cmd); !st) return st;
    }
    return cmd->run(*cmd, positional);
}

}  // namespace ruvo::cli
