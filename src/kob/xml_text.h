// The text of an element in the store's XML answers, read the one way every
// decoder of the store client reads it: the character data and CDATA
// sections directly inside the element, joined, with nested elements and
// comments left out and nothing trimmed. Pure; safe anywhere.
#ifndef SHIFTPOST_KOB_XML_TEXT_H_
#define SHIFTPOST_KOB_XML_TEXT_H_

#include <pugixml.hpp>
#include <string>

namespace shiftpost::kob {

// The character data directly inside `node`.
std::string Text(const pugi::xml_node& node);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_XML_TEXT_H_
