// Where the JSON forms go as they are written, through RapidJSON's Writer: a stream, and for a page
// the same with <, > and & escaped, so that it can stand inside a script element whatever its
// strings hold (outside strings JSON has none of them, and within them their escapes mean the same).
#ifndef JSON_STREAM_H
#define JSON_STREAM_H

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>

#include "timeline.h"
#include "views.h"

namespace views {

class JsonStream {
public:
    using Ch = char;  // what RapidJSON's Writer asks of a stream

    JsonStream(std::ostream &out, bool for_a_script) : out_(out), for_a_script_(for_a_script) {}
    JsonStream(const JsonStream &) = delete;
    JsonStream &operator=(const JsonStream &) = delete;
    ~JsonStream() { Flush(); }

    // Called for every character of a document of a gigabyte: a store and a count, as a rule.
    void Put(char character)
    {
        if (for_a_script_ && (character == '<' || character == '>' || character == '&')) {
            put_escaped(character);
        } else {
            store(character);
        }
    }
    void Flush()
    {
        out_.write(buffer_.data(), static_cast<std::streamsize>(used_));
        used_ = 0;
    }
    // A piece of JSON made whole, a line or an event, copied in at once.
    void write(std::string_view piece)
    {
        if (for_a_script_) {
            for (const char character : piece) {
                Put(character);
            }
            return;
        }
        if (used_ + piece.size() > buffer_.size()) {
            Flush();
        }
        if (piece.size() > buffer_.size()) {
            out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            return;
        }
        std::memcpy(buffer_.data() + used_, piece.data(), piece.size());
        used_ += piece.size();
        // A buffer filled to its end is written out, as store() does: the next character would land
        // past it.
        if (used_ == buffer_.size()) {
            Flush();
        }
    }

private:
    void store(char character)
    {
        buffer_[used_++] = character;
        if (used_ == buffer_.size()) {
            Flush();
        }
    }
    __attribute__((noinline)) void put_escaped(char character)
    {
        for (const char escaped : std::string_view(character == '<'   ? "\\u003c"
                                                   : character == '>' ? "\\u003e"
                                                                      : "\\u0026")) {
            store(escaped);
        }
    }

    std::ostream &out_;
    bool for_a_script_;
    std::array<char, 1 << 16> buffer_{};
    std::size_t used_ = 0;
};

using CompactWriter = rapidjson::Writer<JsonStream>;

// Times are whole nanoseconds from the kernel: written to the nanosecond, in milliseconds or in
// microseconds, every digit is exact and none more is written, where a double would come out as
// 51.388706000000004. Trailing zeros go, down to one decimal. Each unit is its decimals.
enum class TimeUnit { milliseconds = 6, microseconds = 3 };

inline std::int64_t nanoseconds_of(double ms)
{
    return std::llround(ms * model::nanoseconds_per_millisecond);
}

inline void append_time(std::string &out, std::int64_t nanoseconds, TimeUnit unit)
{
    const auto decimals = static_cast<std::size_t>(unit);
    const std::uint64_t magnitude =
        nanoseconds < 0 ? 0 - static_cast<std::uint64_t>(nanoseconds) : static_cast<std::uint64_t>(nanoseconds);
    char digits[24];
    std::string number(digits, std::to_chars(digits, digits + sizeof digits, magnitude).ptr);
    if (number.size() <= decimals) {
        number.insert(0, decimals + 1 - number.size(), '0');
    }
    number.insert(number.size() - decimals, 1, '.');
    while (number.back() == '0' && number[number.size() - 2] != '.') {
        number.pop_back();
    }
    if (nanoseconds < 0) {
        out += '-';
    }
    out += number;
}

// A value of `type` made whole as JSON text, through the writer, which puts the comma or the line
// before it and counts it, and then straight into the stream: RapidJSON's Writer holds nothing back,
// and its own RawValue would hand the stream one character at a time.
template <typename Writer>
void write_made(Writer &writer, JsonStream &stream, std::string_view json, rapidjson::Type type)
{
    writer.RawValue("", 0, type);
    stream.write(json);
}

// A text as a JSON string, quoted and escaped.
inline void append_json_string(std::string &out, std::string_view text)
{
    constexpr char hex[] = "0123456789abcdef";
    constexpr unsigned char first_printable = 0x20;
    out += '"';
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (character == '"' || character == '\\') {
            out += '\\';
            out += character;
        } else if (byte < first_printable) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += character;
        }
    }
    out += '"';
}

inline void append_number(std::string &out, std::int64_t number)
{
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

template <typename Writer>
void write_time(Writer &writer, std::int64_t nanoseconds, TimeUnit unit)
{
    std::string number;
    append_time(number, nanoseconds, unit);
    writer.RawValue(number.data(), number.size(), rapidjson::kNumberType);
}

// A slice's fields after its times, as the JSON and the trace file both give them, made as one
// piece, as there are millions: its processor, how it ended and why (by its id for the JSON, which
// is read back, and in the profile's words for the trace file, which a person reads; for "other",
// its function of note; with `with_stacks`, the number of the stack it was read from), and after a
// wait, where the wakings were recorded, who woke its thread and when. What a few reasons and
// threads say is made once, as JSON, for all the slices.
class SliceFields {
public:
    enum class Reasons { by_id, in_words };
    SliceFields(const ShownRun &shown, const std::vector<NamedThread> &threads, Reasons reasons, bool with_stacks)
    {
        for (const model::SliceReason &reason : shown.run.reasons) {
            std::string &made = reasons_.emplace_back(",\"reason\":");
            append_json_string(made, reasons == Reasons::by_id ? model::id_of(reason.why)
                                                               : reason_words(reason.why, shown.profile));
            if (!reason.function.empty()) {
                made += ",\"function\":";
                append_json_string(made, reason.function);
            }
            if (with_stacks && reason.stack != 0) {
                made += ",\"stack\":";
                append_number(made, reason.stack);
            }
        }
        for (const NamedThread &thread : threads) {
            std::string &made = wakers_.emplace_back(",\"woken_by\":");
            append_json_string(made, thread.name);
            made += ",\"woken_by_tid\":";
            append_number(made, thread.figures->id);
        }
    }

    // After a waking, `woken`, and the place in the threads of the one that did it, or none for
    // elsewhere.
    void append(std::string &out, const model::Slice &slice, const model::Woken *woken,
                std::optional<std::size_t> waker) const
    {
        out += "\"processor\":";
        append_number(out, slice.processor);
        out += ",\"ended_by\":\"";
        out += model::id_of(slice.ended_by);
        out += '"';
        if (slice.reason != 0) {
            out += reasons_[slice.reason];
        }
        if (woken != nullptr) {
            out += waker ? std::string_view(wakers_[*waker]) : std::string_view(",\"woken_by\":\"elsewhere\"");
            if (woken->at) {
                out += ",\"woken_ms\":";
                append_time(out, *woken->at, TimeUnit::milliseconds);
            }
        }
    }

private:
    std::vector<std::string> reasons_;  // by their number
    std::vector<std::string> wakers_;   // by their place in the threads
};

// The page's data: the document of --json with every timeline packed, a few bytes a slice; then
// the keys `more` writes.
void write_page_data(const exercise::Account &account, const ShownRun &run, CompactWriter &writer,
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

}  // namespace views

#endif
