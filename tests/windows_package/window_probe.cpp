// orbitrack-window-probe: reads and drives another program's window from outside, as a user sees
// it, for the checks of the Windows zip and for `make demo-windows` (which run the window as a
// separate program under Wine, so the window's own tests cannot reach into it).
//
//   orbitrack-window-probe [--program NAME] [--timeout SECONDS] STEP...
//
// The window is every visible top-level window of the running program named NAME (the image's
// file name, orbitrack-upgrade.exe by default). Steps run in order, each waiting up to the timeout:
//   shows:TEXT   a visible control (or the window itself) shows exactly TEXT
//   click:TEXT   the visible, enabled button captioned TEXT is pressed (BM_CLICK)
//   texts        prints the text of every visible control, one per line, once there is a window
//   close        asks the window to close (WM_CLOSE)
//   gone         the program has no window left
// Exit code 0 when every step was done, 1 when one timed out (the texts shown then are printed),
// 2 on bad usage.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/os.h"

namespace {

using orbitrack::os::utf16FromUtf8;
using orbitrack::os::utf8FromUtf16;

struct Control {
  HWND window;
  std::string text;
  bool button;
  bool enabled;
};

struct Search {
  std::wstring program;
  std::vector<HWND> windows;
};

// The file name of the program that owns `window`, upper-cased for comparing.
std::wstring programOf(HWND window) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  wchar_t path[MAX_PATH * 2];
  DWORD size = static_cast<DWORD>(std::size(path));
  std::wstring name;
  if (::QueryFullProcessImageNameW(process, 0, path, &size)) {
    name.assign(path, size);
    const auto slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    ::CharUpperW(name.data());
  }
  ::CloseHandle(process);
  return name;
}

BOOL CALLBACK collectWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  if (::IsWindowVisible(window) && programOf(window) == search->program) search->windows.push_back(window);
  return TRUE;
}

std::vector<HWND> programWindows(const std::wstring& program) {
  Search search{program, {}};
  ::EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&search));
  return search.windows;
}

// A window's text through WM_GETTEXT, which the system carries across processes; a window that
// does not answer within a second reads as empty.
std::string textOf(HWND window) {
  DWORD_PTR length = 0;
  if (!::SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 1000, &length)) return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!::SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                             1000, &copied)) {
    return {};
  }
  text.resize(copied);
  return utf8FromUtf16(text);
}

Control controlOf(HWND window) {
  wchar_t kind[32] = {};
  ::GetClassNameW(window, kind, static_cast<int>(std::size(kind)));
  return {window, textOf(window), ::lstrcmpiW(kind, L"Button") == 0, ::IsWindowEnabled(window) != FALSE};
}

BOOL CALLBACK collectControl(HWND window, LPARAM param) {
  if (::IsWindowVisible(window)) reinterpret_cast<std::vector<Control>*>(param)->push_back(controlOf(window));
  return TRUE;
}

// The program's windows and their visible controls, each window before its controls.
std::vector<Control> visibleControls(const std::wstring& program) {
  std::vector<Control> controls;
  for (HWND window : programWindows(program)) {
    controls.push_back(controlOf(window));
    ::EnumChildWindows(window, collectControl, reinterpret_cast<LPARAM>(&controls));
  }
  return controls;
}

void printTexts(const std::vector<Control>& controls) {
  for (const Control& c : controls) {
    if (!c.text.empty()) std::printf("  %s\n", c.text.c_str());
  }
  std::fflush(stdout);
}

// Runs one step until it is done or the time is up.
bool runStep(const std::string& step, const std::wstring& program, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  const std::string shows = "shows:";
  const std::string click = "click:";
  for (;;) {
    const std::vector<Control> controls = visibleControls(program);
    if (step == "texts") {
      if (!controls.empty()) {
        printTexts(controls);
        return true;
      }
    } else if (step == "gone") {
      if (controls.empty()) return true;
    } else if (step == "close") {
      if (!controls.empty()) {
        ::PostMessageW(controls.front().window, WM_CLOSE, 0, 0);
        return true;
      }
    } else if (step.rfind(shows, 0) == 0) {
      for (const Control& c : controls) {
        if (c.text == step.substr(shows.size())) return true;
      }
    } else if (step.rfind(click, 0) == 0) {
      for (const Control& c : controls) {
        if (c.button && c.enabled && c.text == step.substr(click.size())) {
          // Posted: the click may open a modal box, and this probe must not wait on it.
          ::PostMessageW(c.window, BM_CLICK, 0, 0);
          return true;
        }
      }
    }
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "orbitrack-window-probe: '%s' not done within %lld s; the window shows:\n", step.c_str(),
                   static_cast<long long>(timeout.count()));
      for (const Control& c : controls) {
        if (!c.text.empty()) std::fprintf(stderr, "  %s\n", c.text.c_str());
      }
      if (controls.empty()) std::fprintf(stderr, "  (no window of %s)\n", utf8FromUtf16(program).c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool knownStep(const std::string& step) {
  return step == "texts" || step == "close" || step == "gone" || step.rfind("shows:", 0) == 0 ||
         step.rfind("click:", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  orbitrack::os::useUtf8Console();
  const std::vector<std::string> args = orbitrack::os::programArguments(argc, argv);
  std::string program = "orbitrack-upgrade.exe";
  long seconds = 30;
  std::vector<std::string> steps;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--program" && i + 1 < args.size()) {
      program = args[++i];
    } else if (args[i] == "--timeout" && i + 1 < args.size()) {
      seconds = std::strtol(args[++i].c_str(), nullptr, 10);
    } else if (knownStep(args[i])) {
      steps.push_back(args[i]);
    } else {
      std::fprintf(stderr, "orbitrack-window-probe: unknown argument: %s\n", args[i].c_str());
      return 2;
    }
  }
  if (steps.empty() || seconds <= 0) {
    std::fprintf(stderr,
                 "usage: orbitrack-window-probe [--program NAME] [--timeout SECONDS] "
                 "shows:TEXT|click:TEXT|texts|close|gone...\n");
    return 2;
  }
  std::wstring name = utf16FromUtf8(program);
  ::CharUpperW(name.data());
  for (const std::string& step : steps) {
    if (!runStep(step, name, std::chrono::seconds(seconds))) return 1;
  }
  return 0;
}
