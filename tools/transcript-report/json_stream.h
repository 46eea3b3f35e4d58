// Where the JSON forms go as they are written, through RapidJSON's Writer: a stream, and for a page
// the same with <, > and & escaped, so that it can stand inside a script element whatever its
// strings hold (outside strings JSON has none of them, and within them their escapes mean the same).
#ifndef JSON_STREAM_H
#define JSON_STREAM_H

#include <functional>
#include <ostream>
#include <string>

#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>

#include "report.h"

namespace report {

class JsonStream {
public:
    using Ch = char;  // what RapidJSON's Writer asks of a stream

    JsonStream(std::ostream &out, bool for_a_script) : out_(out), for_a_script_(for_a_script) {}
    JsonStream(const JsonStream &) = delete;
    JsonStream &operator=(const JsonStream &) = delete;
    ~JsonStream() { Flush(); }

    void Put(char character)
    {
        if (for_a_script_ && (character == '<' || character == '>' || character == '&')) {
            buffer_ += character == '<' ? "\\u003c" : character == '>' ? "\\u003e" : "\\u0026";
        } else {
            buffer_ += character;
        }
        if (buffer_.size() >= buffer_size) {
            Flush();
        }
    }
    void Flush()
    {
        out_ << buffer_;
        buffer_.clear();
    }

private:
    static constexpr std::size_t buffer_size = 1 << 16;
    std::ostream &out_;
    bool for_a_script_;
    std::string buffer_;
};

using CompactWriter = rapidjson::Writer<JsonStream>;

// The page's data: the document of --json with every timeline packed, a few bytes a slice, and
// each worker's kernel figures without the timeline that run.threads holds; then the keys `more`
// writes.
void write_page_data(const transcript::Account &account, const tracing::Run &run, CompactWriter &writer,
                     const std::function<void(CompactWriter &)> &more);

// Writes a value made whole, a small one, through the writer.
template <typename Writer>
void write_value(Writer &writer, const nlohmann::ordered_json &value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::object:
        writer.StartObject();
        for (const auto &[key, member] : value.items()) {
            writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
            write_value(writer, member);
        }
        writer.EndObject();
        break;
    case nlohmann::json::value_t::array:
        writer.StartArray();
        for (const nlohmann::ordered_json &element : value) {
            write_value(writer, element);
        }
        writer.EndArray();
        break;
    case nlohmann::json::value_t::string: {
        const std::string &text = value.get_ref<const std::string &>();
        writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        break;
    }
    case nlohmann::json::value_t::boolean: writer.Bool(value.get<bool>()); break;
    case nlohmann::json::value_t::number_integer: writer.Int64(value.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: writer.Uint64(value.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: writer.Double(value.get<double>()); break;
    default: writer.Null();
    }
}

}  // namespace report

#endif
