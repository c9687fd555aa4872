// The window on a real display (Xvfb) for live_window_test.sh, which drives it with xdotool: the
// window against the in-process emulated receiver, run by the modal loop as the program runs it.
// It reports on standard output, one line each, what a user would see change:
//   button <id> <left> <top> <right> <bottom>   a button's place on the screen (when offered)
//   status <text>                               the status line
//   window <left> <top>                         the window's place after it moved
//   box <text>                                  the close guard's question is up
//   menu                                        the system menu is up
//   focus <id>                                  the keyboard focus moved to control <id>
//   ended                                       the modal run ended
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "window_rig.h"

using namespace orbitrack;
using namespace orbitrack::win32test;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string rectLine(HWND control, int id) {
  RECT r;
  ::GetWindowRect(control, &r);
  return "button " + std::to_string(id) + " " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
         std::to_string(r.right) + " " + std::to_string(r.bottom);
}

}  // namespace

int main() {
  registerCommonControls();
  emu::Faults faults;
  faults.latencyMs = 60;  // a transfer slow enough to close in the middle of it
  Rig rig(faults);
  Window window(rig);
  if (!window.created()) {
    say("error " + std::to_string(::GetLastError()));
    return 1;
  }
  HWND hwnd = window.hwnd();
  std::atomic<bool> stop{false};
  // The close guard's box and the system menu run their own loops on this thread; a watcher
  // reports them.
  const DWORD thread = ::GetCurrentThreadId();
  std::thread watcher([&] {
    HWND last = nullptr;
    bool menuShown = false;
    while (!stop) {
      const HWND menu = shownMenu(thread);
      if ((menu != nullptr) != menuShown) {
        menuShown = menu != nullptr;
        if (menuShown) say("menu");
      }
      HWND box = ownedDialog(hwnd);
      if (box != nullptr && box != last) {
        wchar_t text[512] = {};
        ::GetDlgItemTextW(box, 0xFFFF, text, 512);
        std::string line = utf8(text);
        for (char& c : line) {
          if (c == '\n' || c == '\r') c = ' ';
        }
        say("box " + line);
      }
      last = box;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::string status = "-";
  RECT place{};  // where the window was last reported
  ::GetWindowRect(hwnd, &place);
  say("window " + std::to_string(place.left) + " " + std::to_string(place.top));
  bool offered = false;
  HWND focus = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!window.dialog().ended() && std::chrono::steady_clock::now() < deadline) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) window.dialog().processMessage(message);
    if (!offered && window.visible(ControlId::upgradeButton)) {
      offered = true;
      for (ControlId id : {ControlId::upgradeButton, ControlId::minimiseButton, ControlId::closeButton}) {
        say(rectLine(window.item(id), static_cast<int>(id)));
      }
      RECT title;
      ::GetWindowRect(window.item(ControlId::titleText), &title);
      say("title " + std::to_string((title.left + title.right) / 2) + " " +
          std::to_string((title.top + title.bottom) / 2));
    }
    if (::GetFocus() != focus) {
      focus = ::GetFocus();
      if (focus != nullptr) say("focus " + std::to_string(::GetDlgCtrlID(focus)));
    }
    if (window.status() != status) {
      status = window.status();
      say("status " + status);
    }
    RECT now;
    ::GetWindowRect(hwnd, &now);
    // Where a drag left it, once the button is up.
    if ((now.left != place.left || now.top != place.top) && !window.dialog().dragging()) {
      place = now;
      say("window " + std::to_string(place.left) + " " + std::to_string(place.top));
    }
    ::MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  stop = true;
  watcher.join();
  say(window.dialog().ended() ? "ended" : "timed out");
  return window.dialog().ended() ? 0 : 1;
}
