// Drops libxml2's own parser messages (they would go to standard error).
#pragma once

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

namespace zelmorfuzz {

inline void dropXmlMessage(void*, const char*, ...) {}
inline void dropXmlError(void*, xmlErrorPtr) {}

inline void quietXml()
{
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, dropXmlMessage);
    xmlSetStructuredErrorFunc(nullptr, dropXmlError);
}

}  // namespace zelmorfuzz
