// ovcat --show.
#include "show_mode.h"

#include <cstdio>
#include <string>

#include "conversation.h"
#include "options.h"
#include "platform.h"

namespace ovcat {

// --show: prints a recorded conversation; no channel runs.
int Show(CommandLine& c) {
  Settings& settings = c.settings;
  std::string& channel_text = c.channel_text;
  std::string& show_path = c.show_path;
  if (!channel_text.empty()) return Usage("--show takes no channel");
  if (settings.timing_path.empty()) return Usage("--show needs --timing, its timing file");
  if (!settings.conversation_path.empty() || !settings.record_path.empty() ||
      !settings.serve_path.empty())
    return Usage("--show goes with --timing and --hex only");
  PlatformInit();
  std::string error = ShowConversation(show_path, settings.timing_path, settings.output.hex);
  if (error.empty()) return kExitOk;
  std::fprintf(stderr, "ovcat: %s\n", error.c_str());
  return kExitFailure;
}

}  // namespace ovcat
