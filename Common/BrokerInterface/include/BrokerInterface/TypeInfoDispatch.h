// The IDispatch slots of an ITessalyBroker implementation (the broker's
// objects, the pipe proxy), answered from the interface's type information:
// the derived class provides `ITypeInfo* BrokerTypeInfo()`, null when the
// type library would not load (IDispatch calls are then refused).
#pragma once

#include <oleauto.h>

#include "BrokerInterface/TessalyBroker.h"

namespace BrokerInterface {

template <typename Derived>
class TypeInfoDispatch : public ITessalyBroker {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = TypeInfo() ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    ITypeInfo* typeInfo = TypeInfo();
    if (!typeInfo) return E_NOTIMPL;
    typeInfo->AddRef();
    *info = typeInfo;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* typeInfo = TypeInfo();
    return typeInfo ? ::DispGetIDsOfNames(typeInfo, names, count, ids) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT* argumentError) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* typeInfo = TypeInfo();
    if (!typeInfo) return E_NOTIMPL;
    return ::DispInvoke(static_cast<ITessalyBroker*>(this), typeInfo, member, flags, params, result, exception,
                        argumentError);
  }

 private:
  ITypeInfo* TypeInfo() { return static_cast<Derived*>(this)->BrokerTypeInfo(); }
};

}  // namespace BrokerInterface
