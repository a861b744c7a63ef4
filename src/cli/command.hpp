// The command tree of the command-line tool.
//
// A Command has a use line ("config [key[=value]]"), one-line and long help,
// examples, annotations, a positional-argument rule, typed flags with
// mutually exclusive groups, and a run action that returns a Status. The
// root's pre-run hook runs before every command of the tree. Flags follow the
// usual Unix forms: --name, --name=value, --name value, -n, -abc, -nvalue;
// "--" ends them, so every later word is an argument. Help, usage lines and
// error texts are our own; a bad value gives "invalid value for --name: ...".
//
// Commands are built, executed once and discarded; they are not shared
// between threads.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace ruvo::cli {

class Command;

using RunFunc = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;
using HookFunc = std::function<Status(Command& cmd)>;

// How many positional arguments a command accepts.
struct ArgsRule {
    enum class Kind { Arbitrary, None, Exact, AtMost };
    Kind Accepts = Kind::Arbitrary;
    int N = 0;

    static ArgsRule NoArgs() { return {Kind::None, 0}; }
    static ArgsRule ExactArgs(int n) { return {Kind::Exact, n}; }
    static ArgsRule MaximumNArgs(int n) { return {Kind::AtMost, n}; }
};

// One flag of a command. The target says the flag's kind: a boolean, a text,
// or a repeatable text collected into a list.
struct Flag {
    using Destination = std::variant<bool*, std::string*, std::vector<std::string>*>;
    std::string Name;
    char Shorthand = 0;
    std::string Help;
    std::string DefaultText;  // shown in help for text flags
    Destination Target;
    bool Changed = false;

    bool IsBool() const { return std::holds_alternative<bool*>(Target); }
};

class Command {
public:
    explicit Command(std::string use, std::string shortHelp = "");
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // ---- definition ------------------------------------------------------
    std::string Use;
    std::string ShortHelp;
    std::string LongHelp;
    std::string Example;
    std::map<std::string, std::string> Annotations;
    ArgsRule Args;
    RunFunc Run;
    // Runs before the command's own action; only the root's is consulted.
    HookFunc PersistentPreRun;
    // The error is returned but not printed (the command printed its own report).
    bool SilenceErrors = false;
    bool Hidden = false;
    // Root only: the version text printed by --version / -v.
    std::string Version;

    Command& AddCommand(std::unique_ptr<Command> child);
    void BoolFlag(std::string name, char shorthand, std::string help, bool* target);
    void StringFlag(std::string name, char shorthand, std::string help, std::string* target);
    void StringListFlag(std::string name, char shorthand, std::string help, std::vector<std::string>* target);
    // At most one flag of the group may be set on one command line.
    void MarkFlagsMutuallyExclusive(std::vector<std::string> names);

    // ---- queries ---------------------------------------------------------
    std::string Name() const;
    std::string CommandPath() const;  // "ruvo daemon start"
    Command* Parent() const { return parent_; }
    Command& Root();
    const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
    Command* FindChild(std::string_view name) const;
    const std::vector<Flag>& Flags() const { return flags_; }
    bool Changed(std::string_view flag) const;
    bool Runnable() const { return static_cast<bool>(Run); }

    // ---- streams ---------------------------------------------------------
    // Standard streams unless replaced; children inherit the root's.
    std::ostream& Out();
    std::ostream& ErrOut();
    std::istream& In();
    void SetOut(std::ostream* out) { out_ = out; }
    void SetErr(std::ostream* err) { err_ = err; }
    void SetIn(std::istream* in) { in_ = in; }

    // ---- help ------------------------------------------------------------
    std::string UsageLine() const;
    std::string HelpText();

    // ---- execution -------------------------------------------------------
    // Finds the command named by `argv` (without the program name), parses
    // its flags, checks its arguments, runs the root's pre-run hook and the
    // action. Errors are printed as "Error: <message>" on the error stream
    // (unless the command silences them) and returned.
    Status Execute(const std::vector<std::string>& argv);

    // The command the last Execute ran (or tried to run).
    Command* Executed() const { return executed_; }

private:
    Status ExecuteInner(const std::vector<std::string>& argv);
    Status ParseFlags(const std::vector<std::string>& argv, std::vector<std::string>& positional, bool& help,
                      bool& showVersion);
    Status ValidateArgs(const std::vector<std::string>& positional) const;
    Status ValidateFlagGroups() const;
    void ResetFlags();

    Command* parent_ = nullptr;
    std::vector<std::unique_ptr<Command>> children_;
    std::vector<Flag> flags_;
    std::vector<std::vector<std::string>> exclusiveGroups_;
    std::ostream* out_ = nullptr;
    std::ostream* err_ = nullptr;
    std::istream* in_ = nullptr;
    Command* executed_ = nullptr;
};

// Adds the built-in `help` and `completion` commands to a root; the tree's
// builder calls it once, after every other command is attached.
void AddDefaultCommands(Command& root);

}  // namespace ruvo::cli
