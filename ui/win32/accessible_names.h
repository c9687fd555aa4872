#pragma once
// What screen readers are told about the window's controls beyond what the system's accessible
// objects say: names (the minimise button's caption is "一"), the logo's role, and the status line
// as a live region. Set by Dynamic Annotation (oleacc's IAccPropServices), which the system's
// objects for the controls consult; the annotations are cleared again before the controls go.
//
// Threads: the user-interface thread, which must have COM initialised (the window does).
#include <windows.h>

#include <string>

struct IAccPropServices;

namespace orbitrack {

class AccessibleAnnotations {
 public:
  // Asks COM for the annotation service; serviceResult() says whether it came.
  AccessibleAnnotations();
  // Lets the service go; clear() each annotated control before.
  ~AccessibleAnnotations();
  AccessibleAnnotations(const AccessibleAnnotations&) = delete;
  AccessibleAnnotations& operator=(const AccessibleAnnotations&) = delete;

  // The result of asking for the service (S_OK when it is there).
  [[nodiscard]] HRESULT serviceResult() const { return serviceResult_; }

  // Each returns the service's HRESULT (E_POINTER without a control, the service's own failure
  // when there is none).
  [[nodiscard]] HRESULT setName(HWND control, const std::wstring& name);
  [[nodiscard]] HRESULT setRole(HWND control, long role);
  // UI Automation's LiveSetting "polite": a screen reader says the new text when told that it
  // changed (textChanged), without moving the focus.
  [[nodiscard]] HRESULT setLiveRegion(HWND control);
  // Tells screen readers that a live region's text changed.
  static void textChanged(HWND control);
  // Removes what was set for `control`.
  void clear(HWND control);

 private:
  // A whole-number property (VT_I4).
  [[nodiscard]] HRESULT set(HWND control, const GUID& property, long value);

  IAccPropServices* service_ = nullptr;
  HRESULT serviceResult_ = E_FAIL;
};

}  // namespace orbitrack
