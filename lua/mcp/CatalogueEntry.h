#pragma once

#include <lua.hpp>
#include <memory>
#include <string>

#include "vuk/lua/json/JsonSchema.h"

namespace vuk::mcp {

enum class ItemKind { Tools, Resources, Prompts };

// One checked tool, resource or prompt. Its table stays in the definition
// and is found again by its position for every request.
struct CatalogueEntry {
    struct Schema {
        std::string json;  // listed as it is
        json::JsonSchema compiled;
    };

    std::string key;  // the name, or the uri of a resource
    lua_Integer position;
    std::shared_ptr<Schema> input;
    std::shared_ptr<Schema> output;
};

}  // namespace vuk::mcp
