# Cross-builds the Dependencies for each triplet in WL_TRIPLETS.
# Driven by build-deps.sh, which extracts the Debian sources and passes every
# path through the environment (not the command line: command-line variables
# would leak into curl's and 7-Zip's own makefiles through MAKEFLAGS).
# Everything is one make graph so that -j and the jobserver keep all cores
# busy across libraries and targets, which matters on 2-core CI machines.
#
# Outputs, per triplet: $(WL_WORK)/<triplet>/out/{lib*.a,*.dll,*.dll.a}

W       := $(WL_WORK)
RECIPE  := $(WL_RECIPE)
SQLITE  := $(WL_SRC_sqlite3)
CURL    := $(WL_SRC_curl)
EXPAT   := $(WL_SRC_expat)/expat
TINYXML := $(WL_SRC_tinyxml)
SEVENZ  := $(WL_SRC_7zip)
GTEST   := $(WL_SRC_googletest)

ifeq ($(strip $(W)),)
$(error WL_WORK is not set: run third_party/build-deps.sh, not this makefile)
endif

# XP API level everywhere: above it libcurl imports bcrypt.dll, and the
# product has to load on XP.
XP  := -D_WIN32_WINNT=0x0501 -DWINVER=0x0501
OPT := -O2

# DLLs carry libgcc/libstdc++/winpthread inside, so they need only system
# DLLs next to them.
DLL_LDFLAGS := -static -s

# Only what the store uses of libcurl; the rest is attack surface and
# build time.
CURL_CFG  := -schannel-sspi-zlib-ipv6
CURL_DEFS := -DCURL_DISABLE_DICT -DCURL_DISABLE_GOPHER -DCURL_DISABLE_IMAP \
  -DCURL_DISABLE_LDAP -DCURL_DISABLE_LDAPS -DCURL_DISABLE_MQTT \
  -DCURL_DISABLE_POP3 -DCURL_DISABLE_RTSP -DCURL_DISABLE_SMB \
  -DCURL_DISABLE_SMTP -DCURL_DISABLE_TELNET -DCURL_DISABLE_TFTP

comma := ,

EXPAT_OBJS   := xmlparse xmlrole xmltok
TINYXML_OBJS := tinyxml tinystr tinyxmlerror tinyxmlparser
LZMA_OBJS    := LzmaDec Alloc Lzma86Dec Bra86

# Runs a noisy step with its output in a log; on failure shows the end of it.
# $(1) = log file, $(2) = command
define logged
	@echo "  building $(patsubst $(W)/%,%,$(1:.log=))" >&2
	@+( $(2) ) > $(1) 2>&1 || { echo "--- failed, last lines of $(1):" >&2; tail -n 40 $(1) >&2; exit 1; }
endef

.PHONY: all
all: $(foreach t,$(WL_TRIPLETS),$(W)/$(t)/out/.done)

# --- target-independent steps ----------------------------------------------

# SQLite's amalgamation from Debian's full source tree; needs the host gcc
# and tclsh. The generated sqlite3.c/sqlite3.h do not depend on the target.
$(W)/host/sqlite/sqlite3.c:
	@mkdir -p $(@D)
	$(call logged,$(W)/host/sqlite-amalgamation.log,\
	  cd $(@D) && env -u CC -u CFLAGS -u CPPFLAGS -u LDFLAGS \
	    $(SQLITE)/configure --disable-tcl --disable-readline \
	  && $(MAKE) -C $(@D) sqlite3.c)

# The wide DLL keeps expat's own export list (and ordinals).
$(W)/host/libexpatw.def: $(EXPAT)/lib/libexpat.def.cmake
	@mkdir -p $(@D)
	sed -e 's/@_EXPAT_COMMENT_ATTR_INFO@/;/' -e 's/@_EXPAT_COMMENT_DTD@//' $< > $@.tmp
	@if grep -q '@_' $@.tmp; then echo "unexpected placeholder left in $@" >&2; exit 1; fi
	mv $@.tmp $@

# --- per-target steps --------------------------------------------------------

# $(1) = triplet, $(2) = 7-Zip's architecture switch
define target_rules
$(1)_O   := $(W)/$(1)
$(1)_OUT := $(W)/$(1)/out
$(1)_CC  := $(1)-gcc-posix
$(1)_CXX := $(1)-g++-posix
$(1)_AR  := $(1)-ar

$$($(1)_OUT)/.done: \
  $$($(1)_OUT)/libsqlite3.a \
  $$($(1)_OUT)/libcurl.dll \
  $$($(1)_OUT)/libexpatw.dll \
  $$($(1)_OUT)/libtinyxml.a \
  $$($(1)_OUT)/liblzmadec.a \
  $$($(1)_OUT)/7zra.dll \
  $$($(1)_OUT)/7zxr.dll \
  $$($(1)_OUT)/libgtest.a \
  $$($(1)_OUT)/libgtest_main.a \
  $$($(1)_OUT)/libgmock.a \
  $$($(1)_OUT)/libgmock_main.a
	touch $$@

# SQLite
$$($(1)_O)/sqlite/sqlite3.o: $(W)/host/sqlite/sqlite3.c
	@mkdir -p $$(@D)
	$$(call logged,$$($(1)_O)/sqlite3.log,\
	  $$($(1)_CC) $(OPT) $(XP) -DSQLITE_THREADSAFE=1 -c $$< -o $$@)

$$($(1)_OUT)/libsqlite3.a: $$($(1)_O)/sqlite/sqlite3.o
	@mkdir -p $$(@D)
	rm -f $$@ && $$($(1)_AR) rcs $$@ $$^

# libcurl, with its own Makefile.mk. ARCH must not be in the environment, and
# CPPFLAGS goes through the environment because on make's command line it
# would replace the makefile's include paths. Objects land in lib/<triplet>/,
# so both targets can share one source tree; the DLL is put there too.
$$($(1)_OUT)/libcurl.dll:
	@mkdir -p $$(@D) $(CURL)/lib/$(1)
	$$(call logged,$$($(1)_O)/curl.log,\
	  cd $(CURL)/lib && env -u ARCH -u CFG \
	    CC=gcc-posix CROSSPREFIX=$(1)- \
	    CPPFLAGS='$(XP) $(CURL_DEFS)' CFLAGS='$(OPT)' LDFLAGS='$(DLL_LDFLAGS)' \
	    ZLIB_PATH=/usr/$(1) \
	  $(MAKE) -f Makefile.mk CFG=$(CURL_CFG) \
	    libcurl_dll_LIBRARY=$(1)/libcurl.dll libcurl_dll_a_LIBRARY=$(1)/libcurl.dll.a \
	    $(1)/libcurl.dll)
	cp $(CURL)/lib/$(1)/libcurl.dll.a $$(@D)/
	cp $(CURL)/lib/$(1)/libcurl.dll $$@

# expat, UTF-16 (wchar_t) build, named libexpatw.dll
$$($(1)_O)/expat/%.o: $(EXPAT)/lib/%.c
	@mkdir -p $$(@D)
	$$($(1)_CC) $(OPT) $(XP) -DXML_UNICODE -DXML_UNICODE_WCHAR_T \
	  -I$(RECIPE)/expat -I$(EXPAT)/lib -c $$< -o $$@

$$($(1)_OUT)/libexpatw.dll: $(foreach o,$(EXPAT_OBJS),$$($(1)_O)/expat/$(o).o) $(W)/host/libexpatw.def
	@mkdir -p $$(@D)
	$$($(1)_CC) -shared $(DLL_LDFLAGS) -o $$@ $$^ -Wl,--out-implib,$$($(1)_OUT)/libexpatw.dll.a

# TinyXML 1.x, without TIXML_USE_STL
$$($(1)_O)/tinyxml/%.o: $(TINYXML)/%.cpp
	@mkdir -p $$(@D)
	$$($(1)_CXX) $(OPT) $(XP) -c $$< -o $$@

$$($(1)_OUT)/libtinyxml.a: $(foreach o,$(TINYXML_OBJS),$$($(1)_O)/tinyxml/$(o).o)
	@mkdir -p $$(@D)
	rm -f $$@ && $$($(1)_AR) rcs $$@ $$^

# LZMA SDK decoder (with the Lzma86 wrapper and the allocator it uses), from
# 7-Zip's own copy of the SDK so that its 7zTypes.h is the one dep::7zip has.
$$($(1)_O)/lzma/%.o: $(SEVENZ)/C/%.c
	@mkdir -p $$(@D)
	$$($(1)_CC) $(OPT) $(XP) -c $$< -o $$@

$$($(1)_OUT)/liblzmadec.a: $(foreach o,$(LZMA_OBJS),$$($(1)_O)/lzma/$(o).o)
	@mkdir -p $$(@D)
	rm -f $$@ && $$($(1)_AR) rcs $$@ $$^

# Our GetTickCount64 stand-in for C++ DLLs that pull in the static
# winpthread (see xp/tick64.c).
$$($(1)_O)/xp/tick64.o: $(RECIPE)/xp/tick64.c
	@mkdir -p $$(@D)
	$$($(1)_CC) $(OPT) $(XP) -c $$< -o $$@

# 7-Zip's reduced bundles, through our makefiles in 7zip_gcc.mak's style.
# SystemDrive/MSYSTEM select its MinGW branch; no RAR code at all. On i686
# the .def names the undecorated exports of __stdcall functions: that
# fix-up is intended, so it is enabled rather than warned about.
$(1)_7Z_ARGS = SystemDrive=C: MSYSTEM=MINGW $(2) DISABLE_RAR=1 \
  CC=$$($(1)_CC) CXX=$$($(1)_CXX) RC=$(1)-windres \
  DEB_7Z_CPPFLAGS='$(XP)' LFLAGS_STRIP=-s MY_LIBS=$$($(1)_O)/xp/tick64.o \
  $(if $(filter i686-%,$(1)),LD_arch=-Wl$$(comma)--enable-stdcall-fixup)

$$($(1)_OUT)/7zra.dll: $(RECIPE)/7zip/Format7zR.mak $$($(1)_O)/xp/tick64.o
	@mkdir -p $$(@D)
	$$(call logged,$$($(1)_O)/7zra.log,\
	  $(MAKE) -C $(SEVENZ)/CPP/7zip/Bundles/Format7zR -f $$< \
	    $$($(1)_7Z_ARGS) O=$$($(1)_O)/7zra)
	cp $$($(1)_O)/7zra/7zra.dll $$@

$$($(1)_OUT)/7zxr.dll: $(RECIPE)/7zip/Format7zExtractR.mak $$($(1)_O)/xp/tick64.o
	@mkdir -p $$(@D)
	$$(call logged,$$($(1)_O)/7zxr.log,\
	  $(MAKE) -C $(SEVENZ)/CPP/7zip/Bundles/Format7zExtractR -f $$< \
	    $$($(1)_7Z_ARGS) O=$$($(1)_O)/7zxr)
	cp $$($(1)_O)/7zxr/7zxr.dll $$@

# GoogleTest / GoogleMock from their fused sources. On MinGW GoogleTest uses
# Win32 threads and mutexes (GTEST_HAS_PTHREAD stays 0, as in its own CMake
# build), so library and tests agree without extra defines.
$$($(1)_O)/gtest/gtest-all.o: $(GTEST)/googletest/src/gtest-all.cc
	@mkdir -p $$(@D)
	$$($(1)_CXX) $(OPT) $(XP) -I$(GTEST)/googletest/include -I$(GTEST)/googletest -c $$< -o $$@

$$($(1)_O)/gtest/gtest_main.o: $(GTEST)/googletest/src/gtest_main.cc
	@mkdir -p $$(@D)
	$$($(1)_CXX) $(OPT) $(XP) -I$(GTEST)/googletest/include -c $$< -o $$@

$$($(1)_O)/gtest/gmock-all.o: $(GTEST)/googlemock/src/gmock-all.cc
	@mkdir -p $$(@D)
	$$($(1)_CXX) $(OPT) $(XP) -I$(GTEST)/googletest/include -I$(GTEST)/googlemock/include \
	  -I$(GTEST)/googlemock -c $$< -o $$@

$$($(1)_O)/gtest/gmock_main.o: $(GTEST)/googlemock/src/gmock_main.cc
	@mkdir -p $$(@D)
	$$($(1)_CXX) $(OPT) $(XP) -I$(GTEST)/googletest/include -I$(GTEST)/googlemock/include -c $$< -o $$@

$$($(1)_OUT)/libgtest.a: $$($(1)_O)/gtest/gtest-all.o
$$($(1)_OUT)/libgtest_main.a: $$($(1)_O)/gtest/gtest_main.o
$$($(1)_OUT)/libgmock.a: $$($(1)_O)/gtest/gmock-all.o
$$($(1)_OUT)/libgmock_main.a: $$($(1)_O)/gtest/gmock_main.o
$$($(1)_OUT)/libgtest.a $$($(1)_OUT)/libgtest_main.a $$($(1)_OUT)/libgmock.a $$($(1)_OUT)/libgmock_main.a:
	@mkdir -p $$(@D)
	rm -f $$@ && $$($(1)_AR) rcs $$@ $$^
endef

arch_switch = $(if $(filter x86_64-%,$(1)),IS_X64=1,IS_X86=1)

$(foreach t,$(WL_TRIPLETS),$(eval $(call target_rules,$(t),$(call arch_switch,$(t)))))
