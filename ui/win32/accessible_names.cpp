/*
 * Attaches accessibility properties to window handles through one COM object, fetched in the
 * constructor and released in the destructor. The setters test the handle before the service, so a
 * null control gives E_POINTER even when the service is missing too. Numeric values go through
 * set() and the name through its own string call; both address the client object of the control
 * itself, and clear() has to use the same address to remove them. textChanged() needs no service,
 * as it only raises a window event.
 */
#include "ui/win32/accessible_names.h"

// The GUIDs of the annotation service and its properties are defined in this file.
#include <initguid.h>

#include <oleacc.h>

namespace orbitrack {

namespace {

// UI Automation's LiveSetting property, which Dynamic Annotation takes like an MSAA property.
// {C12BCD8E-2A8E-4950-8AE7-3625111D58EB}
constexpr GUID kLiveSettingProperty = {0xc12bcd8e, 0x2a8e, 0x4950, {0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb}};
constexpr long kLivePolite = 1;  // LiveSetting's Polite

}  // namespace

AccessibleAnnotations::AccessibleAnnotations() {
  serviceResult_ = ::CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER, IID_IAccPropServices,
                                      reinterpret_cast<void**>(&service_));
  // A null pointer is the one test for a missing service in the other methods; serviceResult_
  // keeps the reason for them to return.
  if (FAILED(serviceResult_)) service_ = nullptr;
}

AccessibleAnnotations::~AccessibleAnnotations() {
  // Must run before the thread's CoUninitialize, so the owner destroys this object first.
  if (service_ != nullptr) service_->Release();
}

HRESULT AccessibleAnnotations::set(HWND control, const GUID& property, long value) {
  if (control == nullptr) return E_POINTER;
  if (service_ == nullptr) return serviceResult_;
  VARIANT variant;
  ::VariantInit(&variant);
  // VT_I4 stores the number inside the VARIANT itself, so no VariantClear is needed after the
  // call.
  variant.vt = VT_I4;
  variant.lVal = value;
  return service_->SetHwndProp(control, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, property, variant);
}

HRESULT AccessibleAnnotations::setName(HWND control, const std::wstring& name) {
  if (control == nullptr) return E_POINTER;
  if (service_ == nullptr) return serviceResult_;
  return service_->SetHwndPropStr(control, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, PROPID_ACC_NAME,
                                  const_cast<LPWSTR>(name.c_str()));
}

HRESULT AccessibleAnnotations::setRole(HWND control, long role) { return set(control, PROPID_ACC_ROLE, role); }

HRESULT AccessibleAnnotations::setLiveRegion(HWND control) { return set(control, kLiveSettingProperty, kLivePolite); }

void AccessibleAnnotations::textChanged(HWND control) {
  if (control != nullptr) ::NotifyWinEvent(EVENT_OBJECT_LIVEREGIONCHANGED, control, OBJID_CLIENT, CHILDID_SELF);
}

void AccessibleAnnotations::clear(HWND control) {
  if (service_ == nullptr || control == nullptr) return;
  // A property that gains a setter has to be listed here as well, or it stays on the control after
  // clear().
  const MSAAPROPID properties[] = {PROPID_ACC_NAME, PROPID_ACC_ROLE, kLiveSettingProperty};
  (void)service_->ClearHwndProps(control, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, properties,
                                 static_cast<int>(sizeof properties / sizeof properties[0]));
}

}  // namespace orbitrack
