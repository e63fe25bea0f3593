/*
 * Builds a node's location by climbing parents to the topmost node, whose own pointer opens the
 * text, then appending each lower node's keyword plus its member name or element index.
 */
#include "SchemaNode.h"

namespace vuk::json {

std::string SchemaNode::location() const {
    std::vector<const SchemaNode*> chain;
    for (const SchemaNode* node = this; node; node = node->mPlace.parent) {
        chain.push_back(node);
    }
    std::string text = chain.back()->mPointer;
    // The topmost node is skipped, as its pointer was already written.
    for (auto node = chain.rbegin() + 1; node != chain.rend(); ++node) {
        const Place& place = (*node)->mPlace;
        text += '/';
        text += place.keyword;
        if (place.name) {
            appendPointerToken(text, place.name->GetString(), place.name->GetStringLength());
        } else if (place.index >= 0) {
            text += '/' + std::to_string(place.index);
        }
    }
    return text;
}

}  // namespace vuk::json
