/*
 * Builds bash, zsh and fish completion scripts from the live command tree, and defines the
 * built-in `help` and `completion` commands. Tree walks the tree depth-first into a flat list of
 * Nodes, each holding a command path, its visible child names, its flag spellings and what its
 * positional argument and annotated flag values complete to. Each generator emits a shell function
 * that rebuilds the command path from the words typed so far, accepting a word only when the
 * extended path is a known one, and then a case per Node that picks the words to offer. Project
 * and profile names are fetched at completion time by running the program's own `project list
 * --tsv` or `profile list --tsv` and keeping the first column.
 */
#include "cli/completion.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

namespace ruvo::cli {

namespace {

// What a command's positional argument completes to, read from the
// placeholder in its use line.
enum class ArgKind { None, Files, Projects, Profiles };

// The checks run in order and the first match wins, so "<project-name>" is tested before the
// looser "path>", which matches "<path>" as well as any placeholder ending in "path>". For
// example, "open <project-name>" gives Projects, and "import <config-path>" gives Files.
ArgKind ArgKindOf(const Command& c) {
    if (c.Use.find("<project-name>") != std::string::npos) return ArgKind::Projects;
    if (c.Use.find("<profile-name>") != std::string::npos) return ArgKind::Profiles;
    if (c.Use.find("path>") != std::string::npos) return ArgKind::Files;
    return ArgKind::None;
}

// One flat record per visible command; the generators read only these records, never the Command
// objects.
struct Node {
    std::string Path;                                           // "ruvo daemon"
    std::vector<std::pair<std::string, std::string>> Children;  // name, one-line help
    std::vector<std::pair<std::string, std::string>> Flags;     // "--json" / "-h", help
    ArgKind Args = ArgKind::None;
    // Flags whose value completes: "--tool" and its words, or "@projects" /
    // "@profiles" for the registered names (annotation "completion:--tool").
    std::vector<std::pair<std::string, std::string>> FlagValues;
};

// Prefix of annotation keys naming a flag whose value completes: key "completion:--tool" yields
// flag "--tool", and the annotation's value is either space-separated words or "@projects" /
// "@profiles".
constexpr std::string_view kFlagCompletion = "completion:";

// Pre-order walk: a node is pushed before its children, so the root is always first. A hidden
// command is skipped together with its whole subtree, because recursion only follows the visible
// kids.
void Collect(Command& c, std::vector<Node>& out) {
    Node n;
    n.Path = c.CommandPath();
    n.Args = ArgKindOf(c);
    std::vector<Command*> kids;
    for (const auto& k : c.Commands()) {
        if (!k->Hidden) kids.push_back(k.get());
    }
    // Sorting by name makes the generated scripts independent of the order AddCommand was called
    // in.
    std::sort(kids.begin(), kids.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
    for (Command* k : kids) n.Children.emplace_back(k->Name(), k->ShortHelp);
    for (const auto& f : c.Flags()) {
        n.Flags.emplace_back("--" + f.Name, f.Help);
        if (f.Shorthand) n.Flags.emplace_back(std::string("-") + f.Shorthand, f.Help);
    }
    // Annotations is a std::map, so FlagValues come out ordered by key.
    for (const auto& [key, value] : c.Annotations) {
        if (key.starts_with(kFlagCompletion)) n.FlagValues.emplace_back(key.substr(kFlagCompletion.size()), value);
    }
    // --help and -h are offered on every node even though they are not in the command's flag list.
    n.Flags.emplace_back("--help", "help for " + c.Name());
    n.Flags.emplace_back("-h", "help for " + c.Name());
    // Only the root gets --version and -v, and only when it has version text.
    if (c.Parent() == nullptr && !c.Version.empty()) {
        n.Flags.emplace_back("--version", "version for " + c.Name());
        n.Flags.emplace_back("-v", "version for " + c.Name());
    }
    out.push_back(std::move(n));
    for (Command* k : kids) Collect(*k, out);
}

std::vector<Node> Tree(Command& root) {
    std::vector<Node> nodes;
    Collect(root, nodes);
    return nodes;
}

// Shell function names are built from this, so every character other than a letter or digit
// becomes '_': "ruvo-cli" gives "ruvo_cli".
std::string FuncName(const Command& root) {
    std::string n = root.Name();
    for (auto& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return n;
}

// Single-quoted shell word.
std::string ShellQuote(std::string_view s) {
    // A single quote cannot appear inside single quotes, so each one closes the quote, adds an
    // escaped quote and reopens: "it's" becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The case patterns of every command path that has children, for walking
// the words typed so far.
std::string GroupPaths(const std::vector<Node>& nodes) {
    std::vector<std::string> paths;
    // Every path with a space, meaning every node except the root (leaves included), becomes one
    // pattern; joined with "|" they form one case arm such as 'ruvo daemon'|'ruvo daemon start'.
    for (const auto& n : nodes) {
        if (n.Path.find(' ') != std::string::npos) paths.push_back(ShellQuote(n.Path));
    }
    return fmt::format("{}", fmt::join(paths, "|"));
}

}  // namespace

std::string BashCompletion(Command& root) {
    const auto nodes = Tree(root);
    const std::string fn = FuncName(root);
    // Placeholders: {0} is the program name, {1} the function-name form, {2} the quoted root path
    // and {3} the case patterns; doubled braces are fmt escapes for literal shell braces. The walk
    // skips words starting with "-" and extends cmdpath only when the result is a known path, so
    // arguments and flag values that are not subcommand names are passed over. The helpers run the
    // program as typed, with stdin from /dev/null and stderr dropped; if it fails they print
    // nothing.
    std::string out = fmt::format("# bash completion for {0}\n"
                                  "# Load it with: source <({0} completion bash)\n"
                                  "# Names of the registered projects (nothing when {0} cannot list them).\n"
                                  "__{1}_projects() {{\n"
                                  "    local out\n"
                                  "    out=$(\"$1\" project list --tsv </dev/null 2>/dev/null) || return 0\n"
                                  "    printf '%s\\n' \"$out\" | cut -f1\n"
                                  "}}\n"
                                  "# Names of the authentication profiles.\n"
                                  "__{1}_profiles() {{\n"
                                  "    local out\n"
                                  "    out=$(\"$1\" profile list --tsv </dev/null 2>/dev/null) || return 0\n"
                                  "    printf '%s\\n' \"$out\" | cut -f1\n"
                                  "}}\n"
                                  "_{1}_complete() {{\n"
                                  "    local cur prev cmdpath i word words\n"
                                  "    cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
                                  "    prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"\n"
                                  "    cmdpath={2}\n"
                                  "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
                                  "        word=\"${{COMP_WORDS[i]}}\"\n"
                                  "        case \"$word\" in -*) continue ;; esac\n"
                                  "        case \"$cmdpath $word\" in\n"
                                  "            {3}) cmdpath=\"$cmdpath $word\" ;;\n"
                                  "        esac\n"
                                  "    done\n"
                                  "    case \"$cmdpath\" in\n",
                                  root.Name(), fn, ShellQuote(root.Name()), GroupPaths(nodes));
    // One case arm per node, keyed by its full quoted path, setting `words` for compgen.
    for (const auto& n : nodes) {
        std::vector<std::string> cmds, flags;
        for (const auto& [name, help] : n.Children) cmds.push_back(name);
        for (const auto& [name, help] : n.Flags) flags.push_back(name);
        out += fmt::format("        {})\n", ShellQuote(n.Path));
        // Paths need nothing here: with no words, bash falls back to file names.
        auto names = [&](std::string_view kind) {
            // Expands to a command substitution such as $(__ruvo_projects "${COMP_WORDS[0]}"),
            // which bash evaluates only when completing.
            return fmt::format("$(__{}_{} \"${{COMP_WORDS[0]}}\")", fn, kind);
        };
        // Files and None both fall through to the child names as one quoted word list.
        const std::string others = n.Args == ArgKind::Projects   ? names("projects")
                                   : n.Args == ArgKind::Profiles ? names("profiles")
                                                                 : ShellQuote(fmt::format("{}", fmt::join(cmds, " ")));
        std::string valueCases;
        for (const auto& [flag, spec] : n.FlagValues) {
            const std::string words = spec == "@projects"   ? names("projects")
                                      : spec == "@profiles" ? names("profiles")
                                                            : ShellQuote(spec);
            // Builds arms such as `--tool) words='a b' ;; ` for the nested case on the previous
            // word.
            valueCases += fmt::format("{}) words={} ;; ", flag, words);
        }
        // Flag spellings are offered when the current word starts with "-", otherwise names or
        // subcommands.
        const std::string normal = fmt::format("if [[ \"$cur\" == -* ]]; then words={}; else words={}; fi",
                                               ShellQuote(fmt::format("{}", fmt::join(flags, " "))), others);
        if (valueCases.empty()) {
            out += fmt::format("            {} ;;\n", normal);
        } else {
            // With value flags, the previous word is checked first; the trailing `*)` arm runs the
            // normal choice for any other previous word.
            out += fmt::format("            case \"$prev\" in {}*) {} ;; esac ;;\n", valueCases, normal);
        }
    }
    // compgen -W keeps the words that start with $cur; `-o default` lets bash fall back to its
    // default completion when COMPREPLY is empty.
    out += fmt::format(
        "    esac\n"
        "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
        "}}\n"
        "complete -o default -F _{}_complete {}\n",
        fn, root.Name());
    return out;
}

std::string ZshCompletion(Command& root) {
    const auto nodes = Tree(root);
    const std::string fn = FuncName(root);
    // _describe splits each "name:help" entry at the first unescaped colon, so colons in the help
    // are escaped; each entry is then quoted as one shell word.
    auto described = [](const std::vector<std::pair<std::string, std::string>>& items) {
        std::vector<std::string> parts;
        for (const auto& [name, help] : items) {
            std::string h = help;
            std::string escaped;
            for (char c : h) {
                if (c == ':')
                    escaped += "\\:";
                else
                    escaped += c;
            }
            parts.push_back(ShellQuote(name + ":" + escaped));
        }
        return fmt::format("{}", fmt::join(parts, " "));
    };
    // zsh's words array is 1-based with the program at words[1], so the walk starts at 2 and stops
    // before CURRENT, the word being completed.
    std::string out = fmt::format("#compdef {0}\n"
                                  "# zsh completion for {0}\n"
                                  "# Load it with: source <({0} completion zsh)\n"
                                  "_{1}() {{\n"
                                  "    local cmdpath={2} i word args out\n"
                                  "    local -a cmds flags\n"
                                  "    for ((i = 2; i < CURRENT; i++)); do\n"
                                  "        word=${{words[i]}}\n"
                                  "        [[ $word == -* ]] && continue\n"
                                  "        case \"$cmdpath $word\" in\n"
                                  "            ({3}) cmdpath=\"$cmdpath $word\" ;;\n"
                                  "        esac\n"
                                  "    done\n"
                                  "    case \"$cmdpath\" in\n",
                                  root.Name(), fn, ShellQuote(root.Name()), GroupPaths(nodes));
    // Value-flag arms from all nodes are gathered here, keyed by "path flag", and emitted after
    // the main case so they override its settings when the previous word is such a flag.
    std::string valueCases;
    for (const auto& n : nodes) {
        const char* args = n.Args == ArgKind::Projects   ? "projects"
                           : n.Args == ArgKind::Profiles ? "profiles"
                           : n.Args == ArgKind::Files    ? "files"
                                                         : "";
        // Each arm sets cmds, flags and args; args is the empty string for a node with no
        // completing argument.
        out += fmt::format("        ({}) cmds=({}); flags=({}); args={} ;;\n", ShellQuote(n.Path),
                           described(n.Children), described(n.Flags), ShellQuote(args));
        for (const auto& [flag, spec] : n.FlagValues) {
            const std::string set = spec == "@projects"   ? "args=projects"
                                    : spec == "@profiles" ? "args=profiles"
                                                          : fmt::format("args=values; cmds=({})", spec);
            valueCases += fmt::format("        ({}) {} ;;\n", ShellQuote(n.Path + " " + flag), set);
        }
    }
    out += "    esac\n";
    // The word after a flag whose value completes.
    if (!valueCases.empty()) {
        // Matches the current path followed by the previous word, e.g. "ruvo run --tool".
        out += "    case \"$cmdpath ${words[CURRENT-1]}\" in\n" + valueCases + "    esac\n";
    }
    // Dispatch order: flag values first, then profile names, then flags when the current word
    // starts with "-", then files, project names, and subcommands last. When the file is
    // autoloaded, the last element of zsh_eval_context is loadautofunc and the function is called
    // directly; when the file is sourced, it is registered with compdef.
    out += fmt::format("    if [[ $args == values ]]; then\n"
                       "        _describe -t values 'value' cmds\n"
                       "    elif [[ $args == profiles ]]; then\n"
                       "        out=$(${{words[1]}} profile list --tsv </dev/null 2>/dev/null) || return\n"
                       "        cmds=(${{(f)\"$(print -r -- $out | cut -f1)\"}})\n"
                       "        _describe -t profiles 'profile' cmds\n"
                       "    elif [[ ${{words[CURRENT]}} == -* ]]; then\n"
                       "        _describe -t flags 'flag' flags\n"
                       "    elif [[ $args == files ]]; then\n"
                       "        _files\n"
                       "    elif [[ $args == projects ]]; then\n"
                       "        out=$(${{words[1]}} project list --tsv </dev/null 2>/dev/null) || return\n"
                       "        cmds=(${{(f)\"$(print -r -- $out | cut -f1)\"}})\n"
                       "        _describe -t projects 'project' cmds\n"
                       "    else\n"
                       "        _describe -t commands 'command' cmds\n"
                       "    fi\n"
                       "}}\n"
                       "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n"
                       "    _{0} \"$@\"\n"
                       "else\n"
                       "    compdef _{0} {1}\n"
                       "fi\n",
                       fn, root.Name());
    return out;
}

std::string FishCompletion(Command& root) {
    const auto nodes = Tree(root);
    const std::string fn = FuncName(root);
    std::vector<std::string> groups;
    // Fish's switch takes several space-separated patterns on one case line, so paths are joined
    // with spaces rather than "|".
    for (const auto& n : nodes) {
        if (n.Path.find(' ') != std::string::npos) groups.push_back(ShellQuote(n.Path));
    }
    // __cmdpath repeats the same walk over the tokens before the cursor (commandline -opc). The
    // final `complete -c ... -f` turns off file completion for the whole program, so files come
    // back only where a node adds -F.
    std::string out = fmt::format("# fish completion for {0}\n"
                                  "# Load it with: {0} completion fish | source\n"
                                  "function __{1}_cmdpath\n"
                                  "    set -l tokens (commandline -opc)\n"
                                  "    set -l cmdpath {2}\n"
                                  "    for t in $tokens[2..-1]\n"
                                  "        string match -q -- '-*' $t; and continue\n"
                                  "        switch \"$cmdpath $t\"\n"
                                  "            case {3}\n"
                                  "                set cmdpath \"$cmdpath $t\"\n"
                                  "        end\n"
                                  "    end\n"
                                  "    echo $cmdpath\n"
                                  "end\n"
                                  "function __{1}_projects\n"
                                  "    set -l out ({0} project list --tsv </dev/null 2>/dev/null); or return\n"
                                  "    for line in $out\n"
                                  "        string split -f1 \\t -- $line\n"
                                  "    end\n"
                                  "end\n"
                                  "function __{1}_profiles\n"
                                  "    set -l out ({0} profile list --tsv </dev/null 2>/dev/null); or return\n"
                                  "    for line in $out\n"
                                  "        string split -f1 \\t -- $line\n"
                                  "    end\n"
                                  "end\n"
                                  "complete -c {0} -f\n",
                                  root.Name(), fn, ShellQuote(root.Name()),
                                  fmt::format("{}", fmt::join(groups, " ")));
    for (const auto& n : nodes) {
        // Every completion for a node is gated by this condition, quoted as one argument for -n,
        // which holds only when the rebuilt path equals the node's path.
        const std::string cond = ShellQuote(fmt::format("test (__{}_cmdpath) = \"{}\"", fn, n.Path));
        for (const auto& [name, help] : n.Children) {
            out += fmt::format("complete -c {} -n {} -a {} -d {}\n", root.Name(), cond, ShellQuote(name),
                               ShellQuote(help));
        }
        if (n.Args == ArgKind::Files) out += fmt::format("complete -c {} -n {} -F\n", root.Name(), cond);
        if (n.Args == ArgKind::Projects || n.Args == ArgKind::Profiles) {
            out += fmt::format(
                "complete -c {} -n {} -a {}\n", root.Name(), cond,
                ShellQuote(fmt::format("(__{}_{})", fn, n.Args == ArgKind::Projects ? "projects" : "profiles")));
        }
        for (const auto& [name, help] : n.Flags) {
            // Long flags are registered by name without dashes and short ones by their letter:
            // "--json" gives "-l json", "-h" gives "-s h".
            const std::string opt = name.starts_with("--") ? "-l " + name.substr(2) : "-s " + name.substr(1);
            std::string values;
            // Annotation keys are unique, so at most one FlagValues entry matches a flag; -x makes
            // the flag take a value without file completion, and -a lists the candidates.
            for (const auto& [flag, spec] : n.FlagValues) {
                if (flag != name) continue;
                const std::string words = spec == "@projects"   ? fmt::format("(__{}_projects)", fn)
                                          : spec == "@profiles" ? fmt::format("(__{}_profiles)", fn)
                                                                : spec;
                values = " -x -a " + ShellQuote(words);
            }
            out += fmt::format("complete -c {} -n {} {} -d {}{}\n", root.Name(), cond, opt, ShellQuote(help), values);
        }
    }
    return out;
}

std::unique_ptr<Command> NewCompletionCmd() {
    auto cmd = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
    cmd->LongHelp =
        "Generate the autocompletion script for ruvo for the specified shell.\n"
        "See each sub-command's help for details on how to use the generated script.";
    // Completion scripts are loaded from shell start-up files: never prompt.
    cmd->Annotations["skipInitCheck"] = "true";
    // Each entry pairs a shell name with its example text and its generator.
    struct Shell {
        const char* Name;
        const char* Help;
        std::string (*Gen)(Command&);
    };
    static const Shell kShells[] = {
        {"bash", "  # Load completions in the current shell session:\n  source <(ruvo completion bash)",
         BashCompletion},
        {"zsh", "  # Load completions in the current shell session:\n  source <(ruvo completion zsh)", ZshCompletion},
        {"fish", "  # Load completions in the current shell session:\n  ruvo completion fish | source", FishCompletion},
    };
    for (const auto& sh : kShells) {
        auto child =
            std::make_unique<Command>(sh.Name, fmt::format("Generate the autocompletion script for {}", sh.Name));
        child->LongHelp = fmt::format("Generate the autocompletion script for the {} shell.", sh.Name);
        child->Example = sh.Help;
        child->Args = ArgsRule::NoArgs();
        auto gen = sh.Gen;
        // The generator runs against the root when the command runs, so the script covers the
        // whole tree as it then stands, including `help` and `completion` themselves.
        child->Run = [gen](Command& c, const std::vector<std::string>&) -> Status {
            c.Out() << gen(c.Root());
            return Ok();
        };
        cmd->AddCommand(std::move(child));
    }
    return cmd;
}

std::unique_ptr<Command> NewHelpCmd() {
    auto cmd = std::make_unique<Command>("help [command]", "Help about any command");
    cmd->LongHelp =
        "Help provides help for any command in the application.\n"
        "Simply type ruvo help [path to command] for full details.";
    // The arguments are walked as a path from the root; with none, the root's help is printed.
    cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Status {
        Command* target = &c.Root();
        for (const auto& a : args) {
            Command* next = target->FindChild(a);
            // An unknown topic prints a notice with all the arguments and the root's help, yet
            // returns Ok, so the exit status does not change.
            if (next == nullptr) {
                c.Out() << fmt::format("Unknown help topic [`{}`]\n", fmt::join(args, " "));
                c.Out() << c.Root().HelpText();
                return Ok();
            }
            target = next;
        }
        c.Out() << target->HelpText();
        return Ok();
    };
    return cmd;
}

void AddDefaultCommands(Command& root) {
    // Each command is added only when FindChild finds no child of that name, so one the builder
    // supplied is kept and a second call adds nothing.
    if (root.FindChild("help") == nullptr) root.AddCommand(NewHelpCmd());
    if (root.FindChild("completion") == nullptr) root.AddCommand(NewCompletionCmd());
}

}  // namespace ruvo::cli
