/* expat_config.h for the mingw-w64 cross build of expat's library
   (xmlparse.c, xmlrole.c, xmltok.c), in place of the one its CMake or
   configure step would generate. Only what the library reads matters here;
   the character type (XML_UNICODE, XML_UNICODE_WCHAR_T) comes from the
   command line, as it must for every client too. */
#ifndef EXPAT_CONFIG_H
#define EXPAT_CONFIG_H 1

#define BYTEORDER 1234

#define HAVE_FCNTL_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_MEMORY_H 1
#define HAVE_STDINT_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRINGS_H 1
#define HAVE_STRING_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_UNISTD_H 1
#define STDC_HEADERS 1

#define PACKAGE "expat"
#define PACKAGE_BUGREPORT "expat-bugs@libexpat.org"
#define PACKAGE_NAME "expat"
#define PACKAGE_TARNAME "expat"
#define PACKAGE_URL ""

/* Upstream's defaults. Debian's security patches test "#if XML_DTD == 1",
   so the value must be 1, not merely defined. */
#define XML_CONTEXT_BYTES 1024
#define XML_DTD 1
#define XML_NS 1

#endif /* EXPAT_CONFIG_H */
