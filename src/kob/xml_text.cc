/*
 * Joins the text and CDATA children directly under an element, leaving out nested elements and
 * comments, untrimmed.
 */
#include "kob/xml_text.h"

namespace shiftpost::kob {

std::string Text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

}  // namespace shiftpost::kob
