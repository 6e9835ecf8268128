# Every library comes from Debian's packages; scripts/install-deps lists them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

# FreeTDS ships no pkg-config file.
find_path(SYBDB_INCLUDE_DIR sybdb.h REQUIRED)
find_library(SYBDB_LIBRARY sybdb REQUIRED)
add_library(freetds::sybdb UNKNOWN IMPORTED)
set_target_properties(freetds::sybdb PROPERTIES IMPORTED_LOCATION ${SYBDB_LIBRARY}
                                                INTERFACE_INCLUDE_DIRECTORIES ${SYBDB_INCLUDE_DIR})

if(BUILD_SETUP_APP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
endif()
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  # Debian builds cpp-httplib as a shared library (test hosts and the fake cloud service).
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
