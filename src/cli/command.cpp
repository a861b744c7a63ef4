/*
 * A small command-line framework: commands form a tree, flags write straight into variables the
 * caller owns, and Execute routes a command line to one command and runs it. ExecuteInner first
 * walks subcommand names and sets every other word aside, then ParseFlags on the chosen command
 * sets the flag targets and marks them Changed. After that come argument and flag-group checks,
 * the root's pre-run hook and the command's Run. Output, error and input streams are inherited
 * from the nearest ancestor that sets one, ending at the standard streams. Help text is built from
 * Use, the help strings, the visible children and the flags.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "util/strings.hpp"

namespace ruvo::cli {

Command::Command(std::string useLine, std::string shortText)
    : Use(std::move(useLine)), ShortHelp(std::move(shortText)) {}

Command::~Command() = default;

// The child stays owned by children_; the returned reference remains valid because the command
// itself lives behind a unique_ptr and does not move when the vector grows.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

void Command::BoolFlag(std::string name, char shorthand, std::string help, bool* target) {
    flags_.push_back({std::move(name), shorthand, std::move(help), "", target});
}

void Command::StringFlag(std::string name, char shorthand, std::string help, std::string* target) {
    // Reads *target now, so whatever the variable holds at registration becomes the "(default
    // ...)" text in help; target must outlive the command.
    flags_.push_back({std::move(name), shorthand, std::move(help), *target, target});
}

void Command::StringListFlag(std::string name, char shorthand, std::string help, std::vector<std::string>* target) {
    flags_.push_back({std::move(name), shorthand, std::move(help), "", target});
}

void Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
    exclusiveGroups_.push_back(std::move(names));
}

// The first word of Use: "add <name>" gives "add".
std::string Command::Name() const {
    const size_t sp = Use.find(' ');
    return sp == std::string::npos ? Use : Use.substr(0, sp);
}

// Joins names from the root down, e.g. "ruvo profile add".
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

// Looks flags up by long name; an unknown name reads as not changed.
bool Command::Changed(std::string_view flag) const {
    for (const auto& f : flags_) {
        if (f.Name == flag) return f.Changed;
    }
    return false;
}

// The first stream set on this command or an ancestor; std::cout when none is set.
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

bool hasVisibleChildren(const Command& c) {
    return std::any_of(c.Commands().begin(), c.Commands().end(), [](const auto& ch) { return !ch->Hidden; });
}

struct HelpFlagLine {
    std::string Names;
    std::string Help;
};

// Flags are sorted by long name. A shorthand gives "  -n, --name"; without one, six spaces stand
// in for "-n, " so the long names line up. String flags get " string" and list flags get "
// strings".
std::vector<HelpFlagLine> flagLines(const Command& c) {
    std::vector<HelpFlagLine> lines;
    std::vector<const Flag*> flags;
    for (const auto& f : c.Flags()) flags.push_back(&f);
    std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
    for (const Flag* f : flags) {
        std::string names =
            f->Shorthand ? fmt::format("  -{}, --{}", f->Shorthand, f->Name) : fmt::format("      --{}", f->Name);
        const bool text = std::holds_alternative<std::string*>(f->Target);
        if (text) names += " string";
        if (std::holds_alternative<std::vector<std::string>*>(f->Target)) names += " strings";
        std::string help = f->Help;
        // Only string flags with a non-empty starting value show a default.
        if (text && !f->DefaultText.empty()) help += fmt::format(" (default \"{}\")", f->DefaultText);
        lines.push_back({names, help});
    }
    return lines;
}

}  // namespace

// The command path plus the tail of Use: Use "add <name>" under "ruvo profile" gives "ruvo profile
// add <name> [flags]"; " [flags]" is appended unless Use already has it.
std::string Command::UsageLine() const {
    std::string line = CommandPath();
    const size_t sp = Use.find(' ');
    if (sp != std::string::npos) line += Use.substr(sp);
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

std::string Command::HelpText() {
    std::string out;
    const std::string& desc = LongHelp.empty() ? ShortHelp : LongHelp;
    if (!desc.empty()) out += desc + "\n\n";
    out += "Usage:\n";
    if (Runnable()) out += "  " + UsageLine() + "\n";
    if (hasVisibleChildren(*this)) out += "  " + CommandPath() + " [command]\n";
    if (!Example.empty()) out += "\nExamples:\n" + Example + "\n";
    if (hasVisibleChildren(*this)) {
        std::vector<const Command*> kids;
        for (const auto& c : children_) {
            if (!c->Hidden) kids.push_back(c.get());
        }
        std::sort(kids.begin(), kids.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
        // The name column is at least 11 wide and grows to the longest visible child name.
        size_t pad = 11;
        for (const Command* k : kids) pad = std::max(pad, k->Name().size());
        out += "\nAvailable Commands:\n";
        for (const Command* k : kids) out += fmt::format("  {:<{}} {}\n", k->Name(), pad, k->ShortHelp);
    }
    std::vector<HelpFlagLine> lines = flagLines(*this);
    // The help and version lines are not in flags_, so they are added here; version appears only
    // on a root that has a Version.
    lines.push_back({"  -h, --help", "help for " + Name()});
    if (parent_ == nullptr && !Version.empty()) lines.push_back({"  -v, --version", "version for " + Name()});
    // Sorting on the text from "--" onwards orders lines by long name, whether or not they have a
    // shorthand; every line contains "--", so find never fails here.
    std::sort(lines.begin(), lines.end(), [](const HelpFlagLine& a, const HelpFlagLine& b) {
        return a.Names.substr(a.Names.find("--")) < b.Names.substr(b.Names.find("--"));
    });
    size_t width = 0;
    for (const auto& l : lines) width = std::max(width, l.Names.size());
    out += "\nFlags:\n";
    for (const auto& l : lines) out += fmt::format("{:<{}}   {}\n", l.Names, width, l.Help);
    if (hasVisibleChildren(*this)) {
        out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", CommandPath());
    }
    return out;
}

// ---- execution -------------------------------------------------------------

void Command::ResetFlags() {
    // Only the Changed marks are cleared; the target variables keep whatever they hold.
    for (auto& f : flags_) f.Changed = false;
}

namespace {

// The boolean spellings a flag accepts after "=".
std::optional<bool> parseBoolValue(std::string_view v) {
    // Case-insensitive: "TRUE" and "On" both give true; anything outside the two lists gives
    // nullopt.
    const std::string lower = util::ToLower(v);
    for (const char* t : {"1", "t", "true", "yes", "on"}) {
        if (lower == t) return true;
    }
    for (const char* f : {"0", "f", "false", "no", "off"}) {
        if (lower == f) return false;
    }
    return std::nullopt;
}

Error invalidValue(std::string_view flag, std::string_view value, std::string_view want) {
    return Error(fmt::format("invalid value for {}: {} ({})", flag, Quote(value), want));
}

// A boolean takes no value, or one of the spellings after "=".
Status setBool(bool& target, const std::string& spelled, const std::optional<std::string>& value) {
    // A bare "--force" sets true; "--force=no" sets false. A boolean never takes the next word as
    // its value.
    if (!value) {
        target = true;
        return Ok();
    }
    auto b = parseBoolValue(*value);
    if (!b) return Fail(invalidValue(spelled, *value, "want true or false"));
    target = *b;
    return Ok();
}

// Sets one flag; `value` is what followed "=" or the flag's argument (a
// value flag always has one).
Status setFlag(Flag& f, const std::string& spelled, const std::optional<std::string>& value) {
    // Changed is set before the value is checked, so a rejected boolean value still leaves the
    // flag marked changed.
    f.Changed = true;
    if (bool** b = std::get_if<bool*>(&f.Target)) return setBool(**b, spelled, value);
    if (std::string** text = std::get_if<std::string*>(&f.Target)) {
        **text = *value;
    } else {
        // List flags accumulate across repeats, while a string flag keeps only the last value
        // given.
        std::get<std::vector<std::string>*>(f.Target)->push_back(*value);
    }
    return Ok();
}

// The command line being parsed: its words, the word at hand, and where the
// built-in flags go.
struct FlagScan {
    const std::vector<std::string>& Argv;
    size_t At = 0;  // a flag that takes the next word moves this on
    std::vector<Flag>& Flags;
    bool& Help;
    bool& ShowVersion;
    // True only on a root with a Version; "-v" and "--version" are otherwise free for the
    // command's own flags.
    bool HasVersion = false;

    // The word after the one at hand, taken as a value; nothing at the end.
    std::optional<std::string> TakeNext() {
        // Advancing At here makes the caller's loop increment step past the consumed word.
        if (At + 1 >= Argv.size()) return std::nullopt;
        return Argv[++At];
    }
};

// "--name", "--name=value" or "--name value".
Status parseLongFlag(FlagScan& scan, const std::string& word) {
    // Splits at the first '=' only: "--name=a=b" gives name "name" and value "a=b"; the substr
    // length eq - 2 excludes the leading "--".
    const size_t eq = word.find('=');
    const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const std::string spelled = "--" + name;
    std::optional<std::string> value;
    if (eq != std::string::npos) value = word.substr(eq + 1);
    // These checks run before the command's own flags are searched, so a user flag named "help"
    // (or "version" on a versioned root) can never be reached.
    if (name == "help") return setBool(scan.Help, spelled, value);
    if (name == "version" && scan.HasVersion) return setBool(scan.ShowVersion, spelled, value);
    auto f = std::find_if(scan.Flags.begin(), scan.Flags.end(), [&](const Flag& fl) { return fl.Name == name; });
    if (f == scan.Flags.end()) return Fail("unknown flag: " + spelled);
    // The next word is taken even if it starts with '-', so "--name --other" sets name to
    // "--other".
    if (!f->IsBool() && !value) {
        value = scan.TakeNext();
        if (!value) return Fail("flag needs an argument: " + spelled);
    }
    return setFlag(*f, spelled, value);
}

// One or more shorthands: "-h", "-ab", "-nvalue", "-n value", "-n=value".
Status parseShorthands(FlagScan& scan, const std::string& word) {
    // Each character after the dash is one shorthand. "-ab" sets the booleans a and b; "-nfoo"
    // with n a value flag gives n the value "foo" and ends the word.
    for (size_t k = 1; k < word.size(); ++k) {
        const char c = word[k];
        const std::string spelled = std::string("-") + c;
        std::optional<std::string> value;
        const bool hasEq = k + 1 < word.size() && word[k + 1] == '=';
        if (hasEq) value = word.substr(k + 2);
        if (c == 'h' || (c == 'v' && scan.HasVersion)) {
            if (auto st = setBool(c == 'h' ? scan.Help : scan.ShowVersion, spelled, value); !st) return st;
            // After "=" the rest of the word was the value, so nothing more of it is read as
            // shorthands.
            if (hasEq) break;
            continue;
        }
        auto f = std::find_if(scan.Flags.begin(), scan.Flags.end(), [&](const Flag& fl) { return fl.Shorthand == c; });
        if (f == scan.Flags.end()) return Fail(fmt::format("unknown shorthand flag: '{}' in {}", c, word));
        if (f->IsBool()) {
            if (auto st = setFlag(*f, spelled, value); !st) return st;
            if (hasEq) break;
            continue;
        }
        // A value flag takes the rest of this word, or the next word.
        if (!hasEq && k + 1 < word.size()) value = word.substr(k + 1);
        // Neither "=" nor remaining characters supplied a value, so the value comes from the next
        // word.
        if (!value) {
            value = scan.TakeNext();
            if (!value) return Fail("flag needs an argument: " + spelled + " in " + word);
        }
        // A value flag always uses up the rest of the word, so scanning of this word stops here.
        return setFlag(*f, spelled, value);
    }
    return Ok();
}

}  // namespace

Status Command::ParseFlags(const std::vector<std::string>& argv, std::vector<std::string>& positional, bool& help,
                           bool& showVersion) {
    FlagScan scan{argv, 0, flags_, help, showVersion, parent_ == nullptr && !Version.empty()};
    for (; scan.At < argv.size(); ++scan.At) {
        const std::string& word = argv[scan.At];
        if (word == "--") {
            // Everything after "--" is an argument, whatever it looks like.
            positional.insert(positional.end(), argv.begin() + static_cast<std::ptrdiff_t>(scan.At) + 1, argv.end());
            break;
        }
        // A lone "-" or any word not starting with '-' is positional.
        if (word.size() < 2 || word[0] != '-') {
            positional.push_back(word);
            continue;
        }
        Status st = word.starts_with("--") ? parseLongFlag(scan, word) : parseShorthands(scan, word);
        if (!st) return st;
    }
    return Ok();
}

// Counts positional arguments only; flags and "--" have already been removed by ParseFlags.
Status Command::ValidateArgs(const std::vector<std::string>& positional) const {
    const int n = static_cast<int>(positional.size());
    switch (Args.Accepts) {
        case ArgsRule::Kind::None:
            if (n > 0)
                return Fail(fmt::format("unknown command {} for {}", Quote(positional[0]), Quote(CommandPath())));
            break;
        case ArgsRule::Kind::Exact:
            if (n != Args.N) return Fail(fmt::format("accepts {} arg(s), received {}", Args.N, n));
            break;
        case ArgsRule::Kind::AtMost:
            if (n > Args.N) return Fail(fmt::format("accepts at most {} arg(s), received {}", Args.N, n));
            break;
        // ExecuteInner descends into any known child name, so a positional that reaches a command
        // with children can only be a name it does not know.
        case ArgsRule::Kind::Arbitrary:
            // A group command given a name it does not know.
            if (n > 0 && !children_.empty()) {
                return Fail(fmt::format("unknown command {} for {}", Quote(positional[0]), Quote(CommandPath())));
            }
            break;
    }
    return Ok();
}

// Uses Changed, so a flag given explicitly counts even when it is set to its default. Giving both
// "--json" and "--yaml" in the group [json yaml] reports "[json yaml] were all set".
Status Command::ValidateFlagGroups() const {
    for (const auto& group : exclusiveGroups_) {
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

// The failing command's SilenceErrors decides whether the message is printed, but it goes to this
// command's error stream; output is flushed whether or not the run failed.
Status Command::Execute(const std::vector<std::string>& argv) {
    Status st = ExecuteInner(argv);
    if (!st) {
        Command* failed = executed_ != nullptr ? executed_ : this;
        if (!failed->SilenceErrors) ErrOut() << "Error: " << st.error().message() << "\n";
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
            // "--" itself is kept so that ParseFlags later treats everything after it as
            // positional.
            rest.insert(rest.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
            break;
        }
        if (a.size() > 1 && a[0] == '-') {
            rest.push_back(a);
            // A value-taking flag written as "--name value" or "-n value".
            const bool longForm = a.starts_with("--") && a.find('=') == std::string::npos;
            const bool shortForm = !a.starts_with("--") && a.size() == 2;
            for (const auto& f : cmd->flags_) {
                if (f.IsBool()) continue;
                if ((longForm && a.substr(2) == f.Name) || (shortForm && f.Shorthand == a[1])) {
                    // The value word is consumed here so it is never mistaken for a subcommand
                    // name.
                    if (i + 1 < argv.size()) rest.push_back(argv[++i]);
                    break;
                }
            }
            continue;
        }
        // Once a word is not a child name, descending stops for good, so later words that match
        // child names stay positional.
        if (descending) {
            if (Command* child = cmd->FindChild(a)) {
                cmd = child;
                continue;
            }
            descending = false;
        }
        rest.push_back(a);
    }
    // Recorded before any check can fail, so Execute always knows which command's SilenceErrors to
    // consult.
    executed_ = cmd;
    // Clears marks from any earlier Execute on the same tree before this parse sets them again.
    cmd->ResetFlags();

    std::vector<std::string> positional;
    bool help = false;
    bool showVersion = false;
    if (auto st = cmd->ParseFlags(rest, positional, help, showVersion); !st) return st;
    if (help) {
        cmd->Out() << cmd->HelpText();
        return Ok();
    }
    if (showVersion) {
        // Version is only recognised on a root, and it is written exactly as stored, with no
        // newline added.
        cmd->Out() << Version;
        return Ok();
    }
    // A group command without Run still rejects unknown subcommand names, and otherwise prints its
    // help.
    if (!cmd->Runnable()) {
        if (auto st = cmd->ValidateArgs(positional); !st) return st;
        cmd->Out() << cmd->HelpText();
        return Ok();
    }
    if (auto st = cmd->ValidateArgs(positional); !st) return st;
    // Usage errors are reported before the pre-run hook may ask questions.
    if (auto st = cmd->ValidateFlagGroups(); !st) return st;
    // The hook belongs to the command Execute was called on and runs for whichever command was
    // chosen, only after all usage checks have passed.
    if (PersistentPreRun) {
        if (auto st = PersistentPreRun(*cmd); !st) return st;
    }
    return cmd->Run(*cmd, positional);
}

}  // namespace ruvo::cli
