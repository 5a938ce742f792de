// The whole public face of the xmlcfg library.
#pragma once

#include "pxbf_streams.h"
#include "wildcard.h"
#include "xml_allocator.h"
#include "xml_document.h"
#include "xml_reader.h"
#include "xml_streams.h"
