// The bash completion script, from the subcommands and options of the
// command-line interface.
#include "tools/quenta/completion.h"

#include <string_view>
#include <vector>

namespace quenta::driver {

namespace {

// The long (and short) names of app's options, help and version included,
// blank-separated.
std::string optionNames(const CLI::App& app) {
  std::string names;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional()) continue;
    for (const std::string& name : option->get_lnames()) names += (names.empty() ? "--" : " --") + name;
    for (const std::string& name : option->get_snames()) names += (names.empty() ? "-" : " -") + name;
  }
  return names;
}

}  // namespace

std::string BashCompletion(const CLI::App& app) {
  std::string subcommands;
  std::string cases;
  for (const CLI::App* sub : app.get_subcommands({})) {
    subcommands += (subcommands.empty() ? "" : " ") + sub->get_name();
    cases += "    " + sub->get_name() + ") options=\"" + optionNames(*sub) + "\" ;;\n";
  }
  return "# bash completion of quenta (written by `quenta completion`)\n"
         "_quenta() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} subcommands=\"" + subcommands + "\" sub=\"\" options i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case \" $subcommands \" in *\" ${COMP_WORDS[i]} \"*) sub=${COMP_WORDS[i]}; break ;; esac\n"
         "  done\n"
         "  case $sub in\n" + cases +
         "    *) options=\"" + optionNames(app) + "\" ;;\n"
         "  esac\n"
         "  if [[ -z $sub && $cur != -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$subcommands\" -- \"$cur\"))\n"
         "  elif [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -F _quenta quenta\n";
}

}  // namespace quenta::driver
