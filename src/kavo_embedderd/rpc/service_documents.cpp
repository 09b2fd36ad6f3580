/*
 * Holds three texts fixed at compile time and turns any of them into an HTTP answer. Each accessor
 * pairs a text with its content type in a static object, and serve_document copies that pair into
 * a fresh response. The version is spliced in by joining adjacent string literals, so KAVO_VERSION
 * must itself be a string literal; the quotes around it in the JSON come from the raw text on
 * either side. Nothing escapes it, so a quote or backslash in the version would break the JSON.
 */
#include "kavo_embedderd/rpc/service_documents.hpp"

#include "kavo_version.hpp"

namespace kavo::embedderd::rpc {

namespace {

// The OpenRPC description of the four methods. The embed description is the
// published wording; the int8 levels are in fact 1 and 3.
constexpr std::string_view OPENRPC_JSON = R"doc({
  "openrpc": "1.2.6",
  "info": {
    "title": "Kavo Embedder Daemon API",
    "description": "Stateless JSON-RPC 2.0 surface for embedding and reranking. Loads ONNX embedder models and the BGE reranker once per host; higher-level RAG operations live in kavo_embedder_server, which delegates here.",
    "version": ")doc" KAVO_VERSION R"doc(",
    "license": { "name": "MIT" }
  },
  "servers": [
    { "name": "Local Loopback", "url": "http://127.0.0.1:8092/rpc" }
  ],
  "methods": [
    {
      "name": "info",
      "summary": "Return service metadata and loaded model summary",
      "params": [],
      "result": {
        "name": "DaemonInfo",
        "schema": {
          "type": "object",
          "properties": {
            "service": { "type": "string" },
            "version": { "type": "string" },
            "models_loaded": { "type": "string" },
            "model_count": { "type": "integer" },
            "reranker_available": { "type": "boolean" }
          }
        }
      }
    },
    {
      "name": "health",
      "summary": "Liveness/readiness probe",
      "params": [],
      "result": {
        "name": "DaemonHealth",
        "schema": {
          "type": "object",
          "properties": {
            "status": { "type": "string", "enum": ["ok", "degraded"] },
            "models_loaded": { "type": "boolean" },
            "model_count": { "type": "integer" },
            "reranker_available": { "type": "boolean" }
          }
        }
      }
    },
    {
      "name": "embed",
      "summary": "Compute embeddings for a batch of texts",
      "description": "Returns one vector per input text. Output format depends on the model: Q1/Q2 (INT8) returns {values:[i8], scale:f32}; Q3/Q4 (FP16) returns {values:[f32]}.",
      "params": [
        {
          "name": "texts",
          "required": true,
          "schema": { "type": "array", "items": { "type": "string" } }
        },
        {
          "name": "quality",
          "required": false,
          "schema": { "type": "integer", "enum": [1, 2, 3, 4], "default": 1 }
        }
      ],
      "result": {
        "name": "EmbedResult",
        "schema": {
          "type": "object",
          "properties": {
            "embeddings": { "type": "array" },
            "precision": { "type": "string", "enum": ["int8", "fp16"] },
            "dimensions": { "type": "integer" },
            "quality": { "type": "integer" },
            "model": { "type": "string" }
          }
        }
      }
    },
    {
      "name": "rerank",
      "summary": "Rerank a candidate set against a query using the BGE reranker",
      "params": [
        {
          "name": "query",
          "required": true,
          "schema": { "type": "string" }
        },
        {
          "name": "docs",
          "required": true,
          "schema": {
            "type": "array",
            "items": {
              "type": "object",
              "properties": {
                "id": { "type": "string" },
                "text": { "type": "string" }
              },
              "required": ["id", "text"]
            }
          }
        },
        {
          "name": "top_k",
          "required": false,
          "schema": { "type": "integer", "default": 10 }
        }
      ],
      "result": {
        "name": "RerankResult",
        "schema": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "id": { "type": "string" },
              "score": { "type": "number" }
            }
          }
        }
      }
    }
  ]
}
)doc";

// The discovery record names the default port, whatever port the daemon uses.
constexpr std::string_view KAVOSERVICE_JSON = R"doc({
  "protocol": "openrpc",
  "name": "kavo_embedderd",
  "title": "Kavo Embedder Daemon",
  "version": ")doc" KAVO_VERSION R"doc(",
  "description": "Stateless embed + rerank JSON-RPC daemon. Loads ONNX models once per host; kavo_embedder_server delegates here.",
  "transport": "tcp",
  "default_port": 8092,
  "rpc_path": "/rpc"
}
)doc";

// A magnifying glass with a small heart in the lens, drawn on a 16-unit grid and
// scaled into the middle 48x48 of the tile.
constexpr std::string_view FAVICON_SVG = R"doc(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
  <rect width="64" height="64" rx="12" fill="#0d6efd"/>
  <g transform="translate(8 8) scale(3)" fill="none" stroke="#fff" stroke-linecap="round">
    <circle cx="6.5" cy="6.5" r="4.5" stroke-width="1.5"/>
    <path d="M9.8 9.8L14 14" stroke-width="2"/>
    <path d="M6.5 8.8C4.6 7.6 4.2 6.7 4.2 6C4.2 5.2 4.8 4.6 5.5 4.6C5.9 4.6 6.3 4.8 6.5 5.2C6.7 4.8 7.1 4.6 7.5 4.6C8.2 4.6 8.8 5.2 8.8 6C8.8 6.7 8.4 7.6 6.5 8.8Z" fill="#fff" stroke="none"/>
  </g>
</svg>
)doc";

}  // namespace

// The result schemas are written by hand and nothing ties them to the code that builds the
// results. A field added to or renamed in info_result or health_result has to be changed in this
// text as well. Note that models_loaded is a string of labels for info but a boolean for health.
const ServiceDocument& openrpc_document() {
    // A constexpr static is built at compile time, so the first calls from several threads have no
    // initialisation to race on. Its views point at string literals, which last as long as the
    // program, so callers may keep the returned reference.
    static constexpr ServiceDocument doc{"application/json", OPENRPC_JSON};
    return doc;
}

// The rpc_path in this record must match a POST route of the final router, since a client that
// reads the record sends its calls there. The text is plain JSON and shares the content type of
// the OpenRPC document.
const ServiceDocument& discovery_record() {
    static constexpr ServiceDocument doc{"application/json", KAVOSERVICE_JSON};
    return doc;
}

// The drawing's group is moved by 8 and scaled by 3, so a grid coordinate g lands at 8 + 3g on the
// 64-unit tile. The lens centre at 6.5 lands at 27.5, and its radius of 4.5 becomes 13.5. Stroke
// widths scale too: 1.5 is drawn 4.5 wide. Edit the shapes in grid units, not tile units.
const ServiceDocument& favicon_svg() {
    // Browsers draw an SVG as an image only when it is sent with this type; as plain text or
    // generic XML it would not work as an icon.
    static constexpr ServiceDocument doc{"image/svg+xml", FAVICON_SVG};
    return doc;
}

// Works for any document, as it looks at nothing but the two views. The same object can serve many
// requests at once because it is only read.
kavo::http::Response serve_document(const ServiceDocument& document) {
    kavo::http::Response reply;
    reply.status = 200;
    reply.content_type = std::string(document.content_type);
    // The response owns its body, so the whole text is copied for each request. The copy takes its
    // length from the view and does not search for a terminating zero.
    reply.body = std::string(document.body);
    return reply;
}

}  // namespace kavo::embedderd::rpc
