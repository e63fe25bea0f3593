#pragma once

#include <rapidjson/schema.h>

#include "vuk/lua/json/Json.h"

namespace vuk::json {

using SchemaDocument = rapidjson::GenericSchemaDocument<Value, JsonAllocator>;
using SchemaValidator =
    rapidjson::GenericSchemaValidator<SchemaDocument, rapidjson::BaseReaderHandler<rapidjson::UTF8<>>,
                                      JsonAllocator>;

// The checked copy of the schema and what rapidjson compiled from it.
class JsonSchema_p {
public:
    explicit JsonSchema_p(const Value& schema) { mSource.CopyFrom(schema, mSource.GetAllocator()); }
    JsonSchema_p(const JsonSchema_p&) = delete;
    JsonSchema_p& operator=(const JsonSchema_p&) = delete;

    Document mSource;
    std::unique_ptr<SchemaDocument> mCompiled;
};

}  // namespace vuk::json
