# Libraries compiled from the sources that scripts/setup.sh put in .cache/ (both targets use
# the same SQLite amalgamation), and the system packages of the native build.

add_library(kelvaro_sqlite STATIC "${KELVARO_CACHE}/sqlite/sqlite3.c")
target_include_directories(kelvaro_sqlite SYSTEM PUBLIC "${KELVARO_CACHE}/sqlite")
target_compile_definitions(kelvaro_sqlite PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_DEFAULT_FOREIGN_KEYS=0 SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_ENABLE_FTS5=0)
target_compile_options(kelvaro_sqlite PRIVATE -w)
set_target_properties(kelvaro_sqlite PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(NOT KELVARO_WINDOWS)
  find_package(Threads REQUIRED)
  target_link_libraries(kelvaro_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
  # Positioned reads and writes: without them every page costs an lseek as well.
  target_compile_definitions(kelvaro_sqlite PRIVATE HAVE_PREAD=1 HAVE_PWRITE=1)
endif()

add_library(kelvaro_json INTERFACE)
target_include_directories(kelvaro_json SYSTEM INTERFACE "${KELVARO_CACHE}/include")

add_library(kelvaro_httplib INTERFACE)
target_include_directories(kelvaro_httplib SYSTEM INTERFACE "${KELVARO_CACHE}/httplib")
if(KELVARO_WINDOWS)
  target_link_libraries(kelvaro_httplib INTERFACE ws2_32 crypt32)
endif()

if(KELVARO_WINDOWS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${KELVARO_CACHE}/googletest" "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(CURL REQUIRED)
endif()
