// FreeTDS db-lib 1.3.17, loaded on first use. zelvo_core does not link libsybdb: the forwarders
// below stand in for its functions, so the dynamic loader leaves FreeTDS and its dependencies
// (GnuTLS, Kerberos, p11-kit, nettle, gmp) alone at start.
//
// A program that also links libsybdb itself (a test driving db-lib directly) still gets these
// definitions for its own calls and exports them, so FreeTDS's internal calls through its PLT
// come here too; the forwarders reach FreeTDS's own code because dlsym() looks the names up in
// the library's handle, never in the global scope.
#include "core/sybdb_loader.hpp"

#include <fmt/format.h>
#include <sybdb.h>

#include <dlfcn.h>
#include <mutex>
#include <string>

// Tests build this file against a library that is absent or is not FreeTDS.
#ifndef ZELVO_SYBDB_LIBRARY
#define ZELVO_SYBDB_LIBRARY "libsybdb.so.5"
#endif

namespace {

constexpr const char* k_library = ZELVO_SYBDB_LIBRARY;

// One pointer per forwarded function, typed from its declaration in <sybdb.h>. dbopen() is a
// macro for tdsdbopen().
struct Functions {
  decltype(&::dbinit) dbinit = nullptr;
  decltype(&::dberrhandle) dberrhandle = nullptr;
  decltype(&::dbmsghandle) dbmsghandle = nullptr;
  decltype(&::dbsetlogintime) dbsetlogintime = nullptr;
  decltype(&::dbsetifile) dbsetifile = nullptr;
  decltype(&::dblogin) dblogin = nullptr;
  decltype(&::dbloginfree) dbloginfree = nullptr;
  decltype(&::dbsetlname) dbsetlname = nullptr;
  decltype(&::dbsetlversion) dbsetlversion = nullptr;
  decltype(&::tdsdbopen) tdsdbopen = nullptr;
  decltype(&::dbclose) dbclose = nullptr;
  decltype(&::dbsetuserdata) dbsetuserdata = nullptr;
  decltype(&::dbgetuserdata) dbgetuserdata = nullptr;
  decltype(&::dbsetopt) dbsetopt = nullptr;
  decltype(&::dbdead) dbdead = nullptr;
  decltype(&::dbcmd) dbcmd = nullptr;
  decltype(&::dbsqlexec) dbsqlexec = nullptr;
  decltype(&::dbresults) dbresults = nullptr;
  decltype(&::dbnumcols) dbnumcols = nullptr;
  decltype(&::dbnextrow) dbnextrow = nullptr;
  decltype(&::dbcolname) dbcolname = nullptr;
  decltype(&::dbcoltype) dbcoltype = nullptr;
  decltype(&::dbcollen) dbcollen = nullptr;
  decltype(&::dbdata) dbdata = nullptr;
  decltype(&::dbdatlen) dbdatlen = nullptr;
  decltype(&::dbcount) dbcount = nullptr;
  decltype(&::dbrpcinit) dbrpcinit = nullptr;
  decltype(&::dbrpcparam) dbrpcparam = nullptr;
  decltype(&::dbrpcsend) dbrpcsend = nullptr;
  decltype(&::dbsqlok) dbsqlok = nullptr;
  decltype(&::dbcancel) dbcancel = nullptr;
  decltype(&::dbiordesc) dbiordesc = nullptr;
};

struct Library {
  std::once_flag once;
  Functions functions;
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
  Functions& f = lib.functions;
  // The name is spelled once, so a slot cannot receive another function of the same type.
#define ZELVO_RESOLVE(name) resolve(handle, #name, f.name)
  const bool resolved =
      ZELVO_RESOLVE(dbinit) && ZELVO_RESOLVE(dberrhandle) && ZELVO_RESOLVE(dbmsghandle) &&
      ZELVO_RESOLVE(dbsetifile) &&
      ZELVO_RESOLVE(dbsetlogintime) && ZELVO_RESOLVE(dblogin) && ZELVO_RESOLVE(dbloginfree) &&
      ZELVO_RESOLVE(dbsetlname) && ZELVO_RESOLVE(dbsetlversion) && ZELVO_RESOLVE(tdsdbopen) &&
      ZELVO_RESOLVE(dbclose) && ZELVO_RESOLVE(dbsetuserdata) && ZELVO_RESOLVE(dbgetuserdata) &&
      ZELVO_RESOLVE(dbsetopt) && ZELVO_RESOLVE(dbdead) && ZELVO_RESOLVE(dbcmd) &&
      ZELVO_RESOLVE(dbsqlexec) && ZELVO_RESOLVE(dbresults) && ZELVO_RESOLVE(dbnumcols) &&
      ZELVO_RESOLVE(dbnextrow) && ZELVO_RESOLVE(dbcolname) && ZELVO_RESOLVE(dbcoltype) &&
      ZELVO_RESOLVE(dbcollen) && ZELVO_RESOLVE(dbdata) && ZELVO_RESOLVE(dbdatlen) &&
      ZELVO_RESOLVE(dbcount) && ZELVO_RESOLVE(dbrpcinit) && ZELVO_RESOLVE(dbrpcparam) &&
      ZELVO_RESOLVE(dbrpcsend) && ZELVO_RESOLVE(dbsqlok) && ZELVO_RESOLVE(dbcancel) &&
      ZELVO_RESOLVE(dbiordesc);
#undef ZELVO_RESOLVE
  if (!resolved) {
    lib.failure = load_failure(loader_reason());
    f = Functions{};
    ::dlclose(handle);
    return;
  }
  lib.loaded = true;
}

// The resolved functions, or nullptr when FreeTDS could not be loaded.
const Functions* functions() {
  Library& lib = library();
  std::call_once(lib.once, [&lib] { load(lib); });
  return lib.loaded ? &lib.functions : nullptr;
}

} // namespace

Result<void> load_freetds() {
  if (functions() == nullptr) {
    return fail(library().failure);
  }
  return {};
}

// Inside extern "C", a definition whose parameters differ from <sybdb.h>'s is a conflicting
// declaration, not a silent C++ overload that leaves db-lib's name undefined.
extern "C" {

RETCODE dbinit(void) {
  const Functions* f = functions();
  return f != nullptr ? f->dbinit() : FAIL;
}

EHANDLEFUNC dberrhandle(EHANDLEFUNC handler) {
  const Functions* f = functions();
  return f != nullptr ? f->dberrhandle(handler) : nullptr;
}

MHANDLEFUNC dbmsghandle(MHANDLEFUNC handler) {
  const Functions* f = functions();
  return f != nullptr ? f->dbmsghandle(handler) : nullptr;
}

RETCODE dbsetlogintime(int seconds) {
  const Functions* f = functions();
  return f != nullptr ? f->dbsetlogintime(seconds) : FAIL;
}

void dbsetifile(char* filename) {
  if (const Functions* f = functions(); f != nullptr) {
    f->dbsetifile(filename);
  }
}

LOGINREC* dblogin(void) {
  const Functions* f = functions();
  return f != nullptr ? f->dblogin() : nullptr;
}

void dbloginfree(LOGINREC* login) {
  if (const Functions* f = functions(); f != nullptr) {
    f->dbloginfree(login);
  }
}

RETCODE dbsetlname(LOGINREC* login, const char* value, int which) {
  const Functions* f = functions();
  return f != nullptr ? f->dbsetlname(login, value, which) : FAIL;
}

RETCODE dbsetlversion(LOGINREC* login, BYTE version) {
  const Functions* f = functions();
  return f != nullptr ? f->dbsetlversion(login, version) : FAIL;
}

DBPROCESS* tdsdbopen(LOGINREC* login, const char* server, int msdblib) {
  const Functions* f = functions();
  return f != nullptr ? f->tdsdbopen(login, server, msdblib) : nullptr;
}

void dbclose(DBPROCESS* dbproc) {
  if (const Functions* f = functions(); f != nullptr) {
    f->dbclose(dbproc);
  }
}

void dbsetuserdata(DBPROCESS* dbproc, BYTE* ptr) {
  if (const Functions* f = functions(); f != nullptr) {
    f->dbsetuserdata(dbproc, ptr);
  }
}

BYTE* dbgetuserdata(DBPROCESS* dbproc) {
  const Functions* f = functions();
  return f != nullptr ? f->dbgetuserdata(dbproc) : nullptr;
}

RETCODE dbsetopt(DBPROCESS* dbproc, int option, const char* char_param, int int_param) {
  const Functions* f = functions();
  return f != nullptr ? f->dbsetopt(dbproc, option, char_param, int_param) : FAIL;
}

DBBOOL dbdead(DBPROCESS* dbproc) {
  const Functions* f = functions();
  return f != nullptr ? f->dbdead(dbproc) : TRUE;
}

RETCODE dbcmd(DBPROCESS* dbproc, const char cmdstring[]) {
  const Functions* f = functions();
  return f != nullptr ? f->dbcmd(dbproc, cmdstring) : FAIL;
}

RETCODE dbsqlexec(DBPROCESS* dbproc) {
  const Functions* f = functions();
  return f != nullptr ? f->dbsqlexec(dbproc) : FAIL;
}

RETCODE dbresults(DBPROCESS* dbproc) {
  const Functions* f = functions();
  return f != nullptr ? f->dbresults(dbproc) : FAIL;
}

int dbnumcols(DBPROCESS* dbproc) {
  const Functions* f = functions();
  return f != nullptr ? f->dbnumcols(dbproc) : 0;
}

STATUS dbnextrow(DBPROCESS* dbproc) {
  const Functions* f = functions();
  return f != nullptr ? f->dbnextrow(dbproc) : FAIL;
}

char* dbcolname(DBPROCESS* dbproc, int column) {
  const Functions* f = functions();
  return f != nullptr ? f->dbcolname(dbproc, column) : nullptr;
}

int dbcoltype(DBPROCESS* dbproc, int column) {
  const Functions* f = functions();
  return f != nullptr ? f->dbcoltype(dbproc, column) : -1;
}

DBINT dbcollen(DBPROCESS* dbproc, int column) {
  const Functions* f = functions();
  return f != nullptr ? f->dbcollen(dbproc, column) : -1;
}

BYTE* dbdata(DBPROCESS* dbproc, int column) {
  const Functions* f = functions();
  return f != nullptr ? f->dbdata(dbproc, column) : nullptr;
}

DBINT dbdatlen(DBPROCESS* dbproc, int column) {
  const Functions* f = functions();
  return f != nullptr ? f->dbdatlen(dbproc, column) : -1;
}

DBINT dbcount(DBPROCESS* dbproc) {
  const Functions* f = functions();
  return f != nullptr ? f->dbcount(dbproc) : -1;
}

RETCODE dbrpcinit(DBPROCESS* dbproc, const char rpcname[], DBSMALLINT options) {
  const Functions* f = functions();
  return f != nullptr ? f->dbrpcinit(dbproc, rpcname, options) : FAIL;
}

RETCODE dbrpcparam(DBPROCESS* dbproc, const char paramname[], BYTE status, int type, DBINT maxlen,
                   DBINT datalen, BYTE* value) {
  const Functions* f = functions();
  return f != nullptr ? f->dbrpcparam(dbproc, paramname, status, type, maxlen, datalen, value)
                      : FAIL;
}

RETCODE dbrpcsend(DBPROCESS* dbproc) {
  const Functions* f = functions();
  return f != nullptr ? f->dbrpcsend(dbproc) : FAIL;
}

RETCODE dbsqlok(DBPROCESS* dbproc) {
  const Functions* f = functions();
  return f != nullptr ? f->dbsqlok(dbproc) : FAIL;
}

RETCODE dbcancel(DBPROCESS* dbproc) {
  const Functions* f = functions();
  return f != nullptr ? f->dbcancel(dbproc) : FAIL;
}

int dbiordesc(DBPROCESS* dbproc) {
  const Functions* f = functions();
  return f != nullptr ? f->dbiordesc(dbproc) : -1;
}

} // extern "C"
