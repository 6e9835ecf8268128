// FreeTDS db-lib 1.3.17 through dlopen() and dlsym(); why it is not linked: sybdb_loader.hpp.
#include "core/sybdb_loader.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <string>

// Tests build this file against a library that is absent or is not FreeTDS.
#ifndef ZELVO_SYBDB_LIBRARY
#define ZELVO_SYBDB_LIBRARY "libsybdb.so.5"
#endif

namespace {

constexpr const char* k_library = ZELVO_SYBDB_LIBRARY;

struct Library {
  std::once_flag once;
  SybdbFunctions functions{};
  bool loaded = false;
  std::string failure;
};

Library& library() {
  static Library instance;
  return instance;
}

std::string loader_reason() {
  const char* reason = ::dlerror();
  return reason != nullptr ? reason : "unbekannter Grund";
}

std::string load_failure(std::string_view reason) {
  return fmt::format("FreeTDS-Bibliothek {} nicht ladbar (Debian-Paket libsybdb5): {}", k_library,
                     reason);
}

template <typename Function> bool resolve(void* handle, const char* name, Function& slot) {
  slot = reinterpret_cast<Function>(::dlsym(handle, name));
  return slot != nullptr;
}

// All names in one go, so a library that lacks one fails here, before any session exists, and
// never half-way through a query.
void load(Library& lib) {
  // RTLD_LOCAL keeps FreeTDS's names out of the global scope, where they would bind references
  // of libraries loaded later.
  void* handle = ::dlopen(k_library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    lib.failure = load_failure(loader_reason());
    return;
  }
  SybdbFunctions& f = lib.functions;
  // The name is spelled once, so a slot cannot receive another function of the same type.
#define ZELVO_RESOLVE(name) resolve(handle, #name, f.name)
  const bool resolved =
      ZELVO_RESOLVE(dbinit) && ZELVO_RESOLVE(dberrhandle) && ZELVO_RESOLVE(dbmsghandle) &&
      ZELVO_RESOLVE(dbsetifile) && ZELVO_RESOLVE(dbsetlogintime) && ZELVO_RESOLVE(dblogin) &&
      ZELVO_RESOLVE(dbloginfree) && ZELVO_RESOLVE(dbsetlname) && ZELVO_RESOLVE(dbsetlversion) &&
      ZELVO_RESOLVE(tdsdbopen) && ZELVO_RESOLVE(dbclose) && ZELVO_RESOLVE(dbsetuserdata) &&
      ZELVO_RESOLVE(dbgetuserdata) && ZELVO_RESOLVE(dbsetopt) && ZELVO_RESOLVE(dbdead) &&
      ZELVO_RESOLVE(dbcmd) && ZELVO_RESOLVE(dbsqlexec) && ZELVO_RESOLVE(dbresults) &&
      ZELVO_RESOLVE(dbnumcols) && ZELVO_RESOLVE(dbnextrow) && ZELVO_RESOLVE(dbcolname) &&
      ZELVO_RESOLVE(dbcoltype) && ZELVO_RESOLVE(dbcollen) && ZELVO_RESOLVE(dbdata) &&
      ZELVO_RESOLVE(dbdatlen) && ZELVO_RESOLVE(dbcount) && ZELVO_RESOLVE(dbrpcinit) &&
      ZELVO_RESOLVE(dbrpcparam) && ZELVO_RESOLVE(dbrpcsend) && ZELVO_RESOLVE(dbsqlok) &&
      ZELVO_RESOLVE(dbcancel) && ZELVO_RESOLVE(dbiordesc);
#undef ZELVO_RESOLVE
  if (!resolved) {
    lib.failure = load_failure(loader_reason());
    f = SybdbFunctions{};
    ::dlclose(handle);
    return;
  }
  lib.loaded = true;
}

// The resolved functions, or nullptr when FreeTDS could not be loaded.
const SybdbFunctions* functions() {
  Library& lib = library();
  std::call_once(lib.once, [&lib] { load(lib); });
  return lib.loaded ? &lib.functions : nullptr;
}

} // namespace

Result<void> load_sybdb() {
  if (functions() == nullptr) {
    return fail(library().failure);
  }
  return {};
}

const SybdbFunctions& sybdb() {
  const SybdbFunctions* f = functions();
  if (f == nullptr) {
    std::fprintf(stderr, "%s\n", library().failure.c_str());
    std::abort();
  }
  return *f;
}
