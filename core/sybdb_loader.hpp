#pragma once
// FreeTDS db-lib, loaded on first use: zelvo_core does not link libsybdb, it opens libsybdb.so.5
// on the first database call and reaches db-lib through a table of the functions that
// mssql_session.cpp calls. Most runs of the server never touch a database, and loading FreeTDS
// with its TLS and Kerberos libraries (GnuTLS, Kerberos, p11-kit, nettle, gmp) at start costs
// about 5 ms. The table defines none of db-lib's names, so a program that also links libsybdb
// itself (a test driving db-lib directly) keeps its own calls on the real library.
#include "common/result.hpp"

#include <sybdb.h>

// One pointer per db-lib function, typed from its declaration in <sybdb.h>. dbopen() and the
// DBSETL* setters are macros for tdsdbopen() and dbsetlname().
struct SybdbFunctions {
  decltype(&::dbinit) dbinit;
  decltype(&::dberrhandle) dberrhandle;
  decltype(&::dbmsghandle) dbmsghandle;
  decltype(&::dbsetlogintime) dbsetlogintime;
  decltype(&::dbsetifile) dbsetifile;
  decltype(&::dblogin) dblogin;
  decltype(&::dbloginfree) dbloginfree;
  decltype(&::dbsetlname) dbsetlname;
  decltype(&::dbsetlversion) dbsetlversion;
  decltype(&::tdsdbopen) tdsdbopen;
  decltype(&::dbclose) dbclose;
  decltype(&::dbsetuserdata) dbsetuserdata;
  decltype(&::dbgetuserdata) dbgetuserdata;
  decltype(&::dbsetopt) dbsetopt;
  decltype(&::dbdead) dbdead;
  decltype(&::dbcmd) dbcmd;
  decltype(&::dbsqlexec) dbsqlexec;
  decltype(&::dbresults) dbresults;
  decltype(&::dbnumcols) dbnumcols;
  decltype(&::dbnextrow) dbnextrow;
  decltype(&::dbcolname) dbcolname;
  decltype(&::dbcoltype) dbcoltype;
  decltype(&::dbcollen) dbcollen;
  decltype(&::dbdata) dbdata;
  decltype(&::dbdatlen) dbdatlen;
  decltype(&::dbcount) dbcount;
  decltype(&::dbrpcinit) dbrpcinit;
  decltype(&::dbrpcparam) dbrpcparam;
  decltype(&::dbrpcsend) dbrpcsend;
  decltype(&::dbsqlok) dbsqlok;
  decltype(&::dbcancel) dbcancel;
  decltype(&::dbiordesc) dbiordesc;
};

// Opens libsybdb.so.5 and resolves every function of the table, once per process; every later
// call returns the first call's outcome. The failure names the library and the dynamic loader's
// reason.
[[nodiscard]] Result<void> load_sybdb();

// The table, for a caller that has seen load_sybdb() succeed. Reached without a loaded library,
// it ends the program rather than hand out pointers that lead nowhere.
const SybdbFunctions& sybdb();
