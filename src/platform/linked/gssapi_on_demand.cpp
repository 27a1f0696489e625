// GSS-API entry points that libgit2's static archive refers to (HTTP Negotiate authentication).
// Each forwards to the system's GSS-API library, loaded on the first call; when it cannot be
// loaded, the call fails the way GSS-API reports a failure.

#include <dlfcn.h>

#include <cstdint>
#include <mutex>

extern "C" {
using OM_uint32 = std::uint32_t;
struct gss_OID_desc {
  OM_uint32 length;
  void* elements;
};
using gss_OID = gss_OID_desc*;
}

namespace {

constexpr OM_uint32 kFailure = 13u << 16;  // GSS_S_FAILURE

void* library() {
  static std::once_flag once;
  static void* handle = nullptr;
  std::call_once(once, [] { handle = ::dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL); });
  return handle;
}

template <class F>
F* entry(const char* name) {
  void* h = library();
  return h ? reinterpret_cast<F*>(::dlsym(h, name)) : nullptr;
}

// 1.2.840.113554.1.2.1.4, the host-based service name type.
unsigned char host_based_service_bytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04};
gss_OID_desc host_based_service = {10, host_based_service_bytes};

}  // namespace

#define KORVEL_GSS_FORWARD(name, params, args)                        \
  extern "C" OM_uint32 name params {                                  \
    using Fn = OM_uint32 params;                                      \
    static Fn* fn = entry<Fn>(#name);                                 \
    if (fn == nullptr) {                                              \
      if (minor != nullptr) *minor = 0;                               \
      return kFailure;                                                \
    }                                                                 \
    return fn args;                                                   \
  }

extern "C" {
gss_OID GSS_C_NT_HOSTBASED_SERVICE = &host_based_service;
}

KORVEL_GSS_FORWARD(gss_init_sec_context,
                   (OM_uint32 * minor, void* cred, void** context, void* target, gss_OID mech, OM_uint32 flags,
                    OM_uint32 time_req, void* bindings, void* input, gss_OID* actual, void* output,
                    OM_uint32* ret_flags, OM_uint32* time_rec),
                   (minor, cred, context, target, mech, flags, time_req, bindings, input, actual, output, ret_flags,
                    time_rec))
KORVEL_GSS_FORWARD(gss_delete_sec_context, (OM_uint32 * minor, void** context, void* output),
                   (minor, context, output))
KORVEL_GSS_FORWARD(gss_display_status,
                   (OM_uint32 * minor, OM_uint32 status, int type, gss_OID mech, OM_uint32* message_context,
                    void* text),
                   (minor, status, type, mech, message_context, text))
KORVEL_GSS_FORWARD(gss_import_name, (OM_uint32 * minor, void* name, gss_OID type, void** out),
                   (minor, name, type, out))
KORVEL_GSS_FORWARD(gss_indicate_mechs, (OM_uint32 * minor, void** set), (minor, set))
KORVEL_GSS_FORWARD(gss_release_buffer, (OM_uint32 * minor, void* buffer), (minor, buffer))
KORVEL_GSS_FORWARD(gss_release_name, (OM_uint32 * minor, void** name), (minor, name))
KORVEL_GSS_FORWARD(gss_release_oid_set, (OM_uint32 * minor, void** set), (minor, set))
