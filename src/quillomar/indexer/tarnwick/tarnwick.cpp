#include "tarnwick.hpp"

#include "batch_encoding.hpp"
#include "codec.hpp"
#include "state.hpp"

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/py.hpp"
#include "common/text.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace qm::tarnwick {

namespace {

constexpr long long DEFAULT_MAX_FILE_KB = 256;

// Work on less than this many bytes is over before another Python thread could use the GIL, and
// taking the GIL back could wait a whole switch interval.
constexpr std::size_t RELEASE_GIL_FROM_BYTES = 64 * 1024;

// A decoding buffer grown past this by one very large file is let go rather than kept for the
// rest of the thread's life.
constexpr std::size_t KEEP_DECODE_BUFFER_UP_TO = 4 * 1024 * 1024;

py::object arango() { return state.bound("get_arango")(); }

void require_content_text(py::handle content, const char* what) {
    if (!qm::is_text(content)) {
        throw py::type_error(std::string(what) + " must be str, not " + qm::to_str(py::type::of(content).attr("__name__")));
    }
}

// 0 for none; a limit past what any text can hold is as good as none.
std::size_t limit_in_bytes() {
    std::optional<long long> bytes = qm::int_value(Tarnwick::max_file_bytes());
    return !bytes || *bytes <= 0 ? 0 : static_cast<std::size_t>(*bytes);
}

CodePoints code_points(py::handle content) {
    require_content_text(content, "baseline content");
    qm::TextView text(content);
    return {text.data(), text.size(), text.width(), text.is_ascii()};
}

// The record as stored, in its field order; `language` is never None.
py::dict baseline_record(py::handle repo, py::handle file_path, const EncodedContent& content, py::handle language,
                         py::handle indexed_at) {
    py::dict record;
    record["repo"] = repo;
    record["file"] = file_path;
    record["content_hash"] = qm::ascii_text(content.content_hash);
    record["line_count"] = py::int_(content.line_count);
    record["language"] = qm::text_or_empty(language);
    record["content_zlib_b64"] = qm::ascii_text(content.payload);
    record["indexed_at"] = indexed_at;
    return record;
}

// The texts belong to str objects the caller keeps alive; nothing here touches Python.
std::vector<PreparedContent> prepare_off_the_gil(const std::vector<CodePoints>& texts, std::size_t limit,
                                                 bool encode) {
    std::size_t bytes = 0;
    for (const CodePoints& text : texts) bytes += text.stored_bytes();
    if (bytes < RELEASE_GIL_FROM_BYTES) return prepare_contents(texts, limit, encode);
    py::gil_scoped_release unlocked;
    return prepare_contents(texts, limit, encode);
}

// The encoded content of a prepared text, or nothing when it is left out for its size (logged).
const EncodedContent* accepted(const PreparedContent& prepared, py::handle file_path, py::handle content,
                               std::size_t limit) {
    switch (prepared.outcome) {
        case PreparedContent::Outcome::not_utf8:
            qm::raise_encoding_error(content);
        case PreparedContent::Outcome::over_limit:
            state.logger().debug("Skipping baseline for %s (%s bytes > %s bytes)", file_path,
                                 py::int_(prepared.utf8_size), py::int_(limit));
            return nullptr;
        case PreparedContent::Outcome::encoded:
            break;
    }
    return &prepared.encoded;
}

// The text of a payload, or the reason it has none. The decoded bytes go through one buffer per
// thread, so reading file after file allocates nothing new for them.
py::object decoded_text(std::string_view ascii, std::string& failure) {
    thread_local std::string bytes;
    std::optional<DecodeError> error;
    if (ascii.size() < RELEASE_GIL_FROM_BYTES) {
        error = decompress_from_base64(ascii, bytes);
    } else {
        py::gil_scoped_release unlocked;
        error = decompress_from_base64(ascii, bytes);
    }
    py::object text;
    if (error) {
        failure = error->message;
    } else {
        try {
            text = qm::decode_utf8(bytes);
        } catch (py::error_already_set& utf8_error) {
            failure = qm::to_str(utf8_error.value());
        }
    }
    if (bytes.capacity() > KEEP_DECODE_BUFFER_UP_TO) std::string().swap(bytes);
    return text;
}

py::tuple baseline_item(py::handle item) {
    py::tuple triple = py::tuple(py::reinterpret_borrow<py::object>(item));
    if (triple.size() != 3) {
        throw py::value_error("each baseline item must be (path, content, language), got " +
                              std::to_string(triple.size()) + " values");
    }
    return triple;
}

py::str now() { return py::str(qm::utc_now_iso(qm::Microseconds::always)); }

}  // namespace

py::object Tarnwick::max_file_bytes() {
    py::object value = state.setting_or("ast_delta_baseline_max_file_kb", py::int_(DEFAULT_MAX_FILE_KB));
    if (!qm::truthy(value)) return py::int_(0);
    py::object kilobytes = qm::as_int(value);
    if (kilobytes <= py::int_(0)) return py::int_(0);
    return kilobytes * py::int_(1024);
}

// A text UTF-8 cannot carry raises the host encoder's UnicodeEncodeError.
py::str Tarnwick::compress_text(py::object content) {
    require_content_text(content, "baseline content");
    return qm::ascii_text(compress_to_base64(qm::utf8_view(content)));
}

py::object Tarnwick::decompress_text(py::object payload) {
    std::string failure;
    if (!qm::is_text(payload)) {
        failure = "payload must be str, not " + qm::to_str(py::type::of(payload).attr("__name__"));
    } else if (qm::TextView ascii(payload); !ascii.is_ascii()) {
        failure = "payload is not ASCII text";
    } else {
        py::object text = decoded_text(ascii.ascii(), failure);
        if (text) return text;
    }
    state.logger().debug("Failed to decode file baseline payload: %s", py::str(failure));
    return py::none();
}

bool Tarnwick::upsert(py::object file_path, py::object content, py::object language) const {
    std::size_t limit = limit_in_bytes();
    std::vector<PreparedContent> prepared = prepare_off_the_gil({code_points(content)}, limit, true);
    const EncodedContent* encoded = accepted(prepared.front(), file_path, content, limit);
    if (!encoded) return false;
    arango().attr("upsert_file_baseline")(baseline_record(repo_name_, file_path, *encoded, language, now()));
    return true;
}

// The items are taken as they come, then their texts are encoded together, then each is accepted
// in order: an error raised at an item comes after the size records of the items before it and
// before anything is written, as when each item is handled in turn.
py::object Tarnwick::upsert_batch(py::object items) const {
    std::size_t limit = limit_in_bytes();
    py::str indexed_at = now();
    std::vector<py::tuple> triples;  // hold the texts read below without the GIL
    std::vector<CodePoints> texts;
    std::exception_ptr bad_item;     // raised once the items before it are accepted
    try {
        for (py::handle item : items) {
            py::tuple triple = baseline_item(item);
            texts.push_back(code_points(triple[1]));
            triples.push_back(std::move(triple));
        }
    } catch (...) {
        bad_item = std::current_exception();
        qm::rethrow_if_cancel_or_exit(bad_item);
    }
    std::vector<PreparedContent> prepared = prepare_off_the_gil(texts, limit, !bad_item);
    py::list records;
    for (std::size_t i = 0; i < triples.size(); ++i) {
        const py::tuple& triple = triples[i];
        if (const EncodedContent* encoded = accepted(prepared[i], triple[0], triple[1], limit)) {
            records.append(baseline_record(repo_name_, triple[0], *encoded, triple[2], indexed_at));
        }
    }
    if (bad_item) std::rethrow_exception(bad_item);
    if (records.empty()) return py::int_(0);
    return arango().attr("upsert_file_baselines_batch")(records);
}

py::object Tarnwick::get(py::object file_path) const {
    py::object stored = arango().attr("get_file_baseline")(repo_name_, file_path);
    if (!qm::truthy(stored)) return py::none();
    py::str payload = qm::text_or_empty(qm::get_or_none(stored, "content_zlib_b64"));
    if (qm::text_length(payload) == 0) return py::none();
    py::object content = decompress_text(payload);
    if (content.is_none()) return py::none();

    py::object stored_file = qm::get_or_none(stored, "file");
    py::object line_count = qm::get_or_none(stored, "line_count");
    py::dict view;
    view["repo"] = repo_name_;
    view["file"] = qm::truthy(stored_file) ? py::object(qm::text_of(stored_file)) : file_path;
    view["content"] = content;
    view["content_hash"] = qm::text_or_empty(qm::get_or_none(stored, "content_hash"));
    view["line_count"] = qm::truthy(line_count) ? qm::as_int(line_count) : py::int_(0);
    view["language"] = qm::text_or_empty(qm::get_or_none(stored, "language"));
    view["indexed_at"] = qm::text_or_empty(qm::get_or_none(stored, "indexed_at"));
    return view;
}

py::object Tarnwick::remove(py::object file_path) const {
    return arango().attr("delete_file_baseline")(repo_name_, file_path);
}

py::object Tarnwick::move(py::object old_path, py::object new_path) const {
    return arango().attr("move_file_baseline")(repo_name_, old_path, new_path);
}

}  // namespace qm::tarnwick
