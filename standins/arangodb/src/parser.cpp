/*
 * Turns AQL query text and its bind values into a ParsedQuery, a tree of operations and
 * expressions ready to be run. The text is first split completely into tokens, and a recursive
 * descent parser then walks them with one or two tokens of look-ahead. Names are resolved on the
 * way: a visible variable becomes a slot number and other names become collections, so
 * declarations have to happen in the order in which scopes open. Constant expressions are
 * evaluated as soon as they are built, which lets later checks such as those on LIMIT and OPTIONS
 * ask simply for a constant. Syntax errors, broken limits and bad bind parameters are thrown as
 * exceptions, and a parser serves a single query.
 */
#include "parser.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

#include "errors.hpp"
#include "evaluator.hpp"
#include "functions.hpp"
#include "modification_rules.hpp"

namespace arangodb_standin {

namespace {

// Keywords have no kind of their own and arrive as Ident. QuotedIdent is kept apart so that a
// quoted name is not taken for a keyword.
enum class Tok { End, Ident, QuotedIdent, String, Number, Bind, CollectionBind, Punct };

struct Token {
    Tok type = Tok::End;
    std::string text;  // identifier, string contents, punctuation, parameter name
    // Set for Number tokens; text keeps the digits as written as well, which parse_object uses for
    // numeric attribute names.
    Json number;
    // Byte offset of the token's first character in the query text, turned into line and column
    // when an error is reported.
    std::size_t pos = 0;
};

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---------------------------------------------------------------- lexer

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // The first character decides the kind of token. The list ends with an End token even for
    // empty text, and the parser's peek and next rely on that to stay inside the vector.
    std::vector<Token> run() {
        std::vector<Token> tokens;
        while (true) {
            skip_space_and_comments();
            Token t;
            t.pos = i_;
            if (i_ >= text_.size()) {
                tokens.push_back(t);
                return tokens;
            }
            char c = text_[i_];
            // A sign is not part of a number: "-5" gives a punctuation token and a number, and
            // parse_unary joins them.
            if (std::isdigit(static_cast<unsigned char>(c))) number(t);
            else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$') identifier(t);
            else if (c == '`') quoted(t, "`", 1);
            else if (text_.substr(i_, 2) == "\xC2\xB4") quoted(t, "\xC2\xB4", 2);
            else if (c == '"' || c == '\'') string(t, c);
            else if (c == '@') bind(t);
            else punct(t);
            tokens.push_back(std::move(t));
        }
    }

    [[noreturn]] void fail(std::size_t at, const std::string& what) const {
        throw parse_error("syntax error, " + what + " at position " + position(text_, at));
    }

    // Counts lines and columns from 1, and columns in bytes. For "FOR\nx" offset 4 is 2:1. It is
    // static so that the parser can place an error without going through fail.
    static std::string position(std::string_view text, std::size_t at) {
        std::size_t line = 1, col = 1;
        for (std::size_t k = 0; k < at && k < text.size(); ++k) {
            if (text[k] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        return std::to_string(line) + ":" + std::to_string(col);
    }

private:
    // Loops until something else begins, so any mix of blanks and comments is passed over, and may
    // leave i_ at the end of the text.
    void skip_space_and_comments() {
        while (i_ < text_.size()) {
            char c = text_[i_];
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i_;
            } else if (text_.substr(i_, 2) == "//") {
                while (i_ < text_.size() && text_[i_] != '\n') ++i_;
            } else if (text_.substr(i_, 2) == "/*") {
                auto end = text_.find("*/", i_ + 2);
                if (end == std::string_view::npos) fail(i_, "unterminated comment");
                i_ = end + 2;
            } else {
                return;
            }
        }
    }

    // Reads digits, an optional fraction and an optional exponent, and then decides between an
    // integer and a double.
    void number(Token& t) {
        std::size_t start = i_;
        bool is_float = false;
        while (i_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[i_]))) ++i_;
        // A dot belongs to the number only when a digit follows. That keeps "1..3" as 1, ".." and
        // 3, which the range operator needs.
        if (i_ + 1 < text_.size() && text_[i_] == '.' && std::isdigit(static_cast<unsigned char>(text_[i_ + 1]))) {
            is_float = true;
            ++i_;
            while (i_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[i_]))) ++i_;
        }
        if (i_ < text_.size() && (text_[i_] == 'e' || text_[i_] == 'E')) {
            // An "e" without digits behind it is given back by restoring i_. The letter check
            // below then sees the "e" and rejects "1e+", rather than reading it as 1 and a name.
            std::size_t save = i_++;
            if (i_ < text_.size() && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
            if (i_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[i_]))) {
                is_float = true;
                while (i_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[i_]))) ++i_;
            } else {
                i_ = save;
            }
        }
        // Without this check "12abc" would become the number 12 followed by the identifier abc.
        if (i_ < text_.size() && (std::isalpha(static_cast<unsigned char>(text_[i_])) || text_[i_] == '_'))
            fail(start, "unexpected character in number");
        std::string digits(text_.substr(start, i_ - start));
        t.type = Tok::Number;
        t.text = digits;
        // Up to 18 digits fit a signed 64-bit integer whatever they are, so stoll cannot overflow
        // here. Integers with 19 digits or more go through strtod and become doubles, as do
        // numbers with a fraction or exponent.
        if (!is_float && digits.size() < 19) t.number = Json(std::stoll(digits));
        else t.number = number_json(std::strtod(digits.c_str(), nullptr));
        if (t.number.is_null()) fail(start, "number out of range");
    }

    void identifier(Token& t) {
        std::size_t start = i_;
        while (i_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[i_])) || text_[i_] == '_' || text_[i_] == '$'))
            ++i_;
        t.type = Tok::Ident;
        t.text = std::string(text_.substr(start, i_ - start));
    }

    // width is the length of the quote in bytes: 1 for the backtick and 2 for the acute accent in
    // UTF-8. The name may contain blanks and keywords but must not be empty.
    void quoted(Token& t, std::string_view quote, std::size_t width) {
        std::size_t start = i_;
        i_ += width;
        std::string out;
        while (true) {
            if (i_ >= text_.size()) fail(start, "unterminated quoted name");
            if (text_.substr(i_, width) == quote) {
                i_ += width;
                break;
            }
            // A backslash makes the next byte literal, so an escaped backtick doesn't end the
            // name, and "\n" yields the letter n, unlike in strings. At the very end of the text
            // the backslash is kept and the next round reports the missing quote.
            if (text_[i_] == '\\' && i_ + 1 < text_.size()) ++i_;
            out += text_[i_++];
        }
        if (out.empty()) fail(start, "empty quoted name");
        t.type = Tok::QuotedIdent;
        t.text = std::move(out);
    }


    // Reads four hex digits at a given offset without moving i_, so that string can look at a
    // second escape before deciding to consume it.
    unsigned hex4(std::size_t at) {
        if (at + 4 > text_.size()) fail(at, "bad unicode escape");
        unsigned value = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            char c = text_[k];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') value |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= unsigned(c - 'A' + 10);
            else fail(at, "bad unicode escape");
        }
        return value;
    }

    // Accepts either quote character and ends at the same one, so the other kind can stand inside
    // unescaped. Line breaks are allowed in the text.
    void string(Token& t, char quote) {
        std::size_t start = i_++;
        std::string out;
        while (true) {
            if (i_ >= text_.size()) fail(start, "unterminated string");
            char c = text_[i_++];
            if (c == quote) break;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= text_.size()) fail(start, "unterminated string");
            char e = text_[i_++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    unsigned cp = hex4(i_);
                    i_ += 4;
                    // Characters above FFFF are written as two escapes, a high and a low
                    // surrogate, and must be joined before encoding. D83D and DE00 give 10000 +
                    // (3D << 10) + 200 = 1F600 in hex.
                    if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(i_, 2) == "\\u") {
                        unsigned low = hex4(i_ + 2);
                        if (low >= 0xDC00 && low < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            // Six bytes are the backslash, the u and four digits. When the second
                            // escape is not a low surrogate, i_ stays put and the next round of
                            // the loop reads it as a character of its own.
                            i_ += 6;
                        }
                    }
                    append_utf8(out, cp);
                    break;
                }
                // An unlisted escape stands for the character itself, which is how escaped quotes,
                // backslashes and slashes get in.
                default: out += e; break;
            }
        }
        t.type = Tok::String;
        t.text = std::move(out);
    }

    // The leading signs are left out of the token's text: "@limit" yields Bind with "limit", and
    // "@@coll" yields CollectionBind with "coll". A name may start with a digit.
    void bind(Token& t) {
        std::size_t start = i_++;
        t.type = Tok::Bind;
        if (i_ < text_.size() && text_[i_] == '@') {
            t.type = Tok::CollectionBind;
            ++i_;
        }
        std::size_t name_start = i_;
        while (i_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[i_])) || text_[i_] == '_')) ++i_;
        if (i_ == name_start) fail(start, "bad bind parameter name");
        t.text = std::string(text_.substr(name_start, i_ - name_start));
    }

    void punct(Token& t) {
        // The two-character operators are tried first; otherwise "<=" would be split into "<" and
        // "=".
        static const char* two[] = {"==", "!=", "<=", ">=", "&&", "||", "..", "=~", "!~", "::"};
        for (const char* p : two) {
            if (text_.substr(i_, 2) == p) {
                t.type = Tok::Punct;
                t.text = p;
                i_ += 2;
                return;
            }
        }
        static const std::string single = "()[]{},.:?=<>+-*/%!";
        char c = text_[i_];
        if (single.find(c) == std::string::npos) fail(i_, std::string("unexpected character '") + c + "'");
        t.type = Tok::Punct;
        t.text = std::string(1, c);
        ++i_;
    }

    // A view, not a copy, so the query text has to outlive the lexer. Tokens own their strings and
    // don't depend on it.
    std::string_view text_;
    std::size_t i_ = 0;
};

// ---------------------------------------------------------------- parser

const std::set<std::string>& reserved_words() {
    // Entries are in upper case, so callers pass their word through upper first. OPTIONS, COUNT,
    // CURRENT, OLD and NEW are not listed: the parser recognizes them by their place, and they
    // remain possible as ordinary names.
    static const std::set<std::string> words = {
        "FOR", "RETURN", "FILTER", "SEARCH", "SORT", "LIMIT", "LET", "COLLECT", "WINDOW", "INSERT", "UPDATE",
        "REPLACE", "REMOVE", "UPSERT", "WITH", "AGGREGATE", "ALL", "ALL_SHORTEST_PATHS", "AND", "ANY", "ASC",
        "DESC", "DISTINCT", "FALSE", "IN", "INBOUND", "INTO", "K_PATHS", "K_SHORTEST_PATHS", "LIKE", "NONE",
        "NOT", "NULL", "OR", "OUTBOUND", "SHORTEST_PATH", "TRUE"};
    return words;
}

// Tells a subquery from an expression by its first word. FILTER, SORT, LIMIT, COLLECT and WITH are
// missing, so a parenthesis opening with one of them is parsed as an expression.
bool starts_query(const std::string& word) {
    static const std::set<std::string> words = {"FOR", "LET", "RETURN", "INSERT", "UPDATE", "REPLACE", "REMOVE",
                                                 "UPSERT"};
    return words.count(upper(word)) > 0;
}

// Holds the position in the token list together with the scopes, limits and results gathered so
// far. run moves results out of the members, so it is meant to be called once.
class Parser {
public:
    Parser(std::string_view text, Json binds, const ParseLimits& limits)
        : text_(text), binds_(std::move(binds)), limits_(limits), lexer_(text) {
        // The length is checked before the lexer runs, so an oversized query costs no tokenizing.
        if (text.size() > limits.max_query_bytes)
            throw ArangoError(400, err::query_parse, "query string is longer than " +
                                                        std::to_string(limits.max_query_bytes) + " bytes");
        // Null stands for a request without bind parameters; other values that are not objects are
        // refused.
        if (!binds_.is_null() && !binds_.is_object())
            throw ArangoError(400, err::query_bind_parameters_invalid, "bind parameters must be an object");
        tokens_ = lexer_.run();
    }

    ParsedQuery run() {
        // A lone End token means that the text was empty or held just blanks and comments.
        if (tokens_.size() == 1) throw ArangoError(400, err::query_empty, "query is empty");
        // The outermost level has to exist before parsing starts, because declare writes into
        // levels_.back().
        levels_.emplace_back();
        ParsedQuery out;
        out.root = parse_level(false);
        if (peek().type != Tok::End) unexpected();
        // A parameter that was supplied but not used is an error. bound_ gains an entry at the
        // first use, and moving a value out of binds_ leaves its key in place, so the names can
        // still be compared here.
        if (binds_.is_object()) {
            for (auto it = binds_.begin(); it != binds_.end(); ++it)
                if (!bound_.count(it.key()))
                    throw ArangoError(400, err::query_bind_parameter_undeclared,
                                      "bind parameter '" + it.key() + "' was not declared in the query");
        }
        // Needs the finished tree, and is skipped for queries that only read.
        if (writes_) check_access_after_modification(*out.root);
        // Slots are numbered from 0 without gaps, so this count is one more than the highest slot
        // in the tree.
        out.slot_count = slots_;
        out.collections = std::move(collections_);
        out.writes = writes_;
        return out;
    }

private:
    // ---- token helpers
    const Token& peek(std::size_t ahead = 0) const {
        // Looking past the end yields the final End token, so callers can ask for peek(1) without
        // a bounds check.
        std::size_t k = std::min(pos_ + ahead, tokens_.size() - 1);
        return tokens_[k];
    }
    // Stays on the End token once it is reached. The returned reference remains valid afterwards,
    // as tokens_ doesn't change after the constructor.
    const Token& next() {
        const Token& t = tokens_[pos_];
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return t;
    }
    // The token is upper-cased for the comparison, which makes keywords case-insensitive, so word
    // itself has to be given in upper case. Quoted names don't match.
    bool is_word(const Token& t, const char* word) const {
        return t.type == Tok::Ident && upper(t.text) == word;
    }
    bool is_punct(const Token& t, const char* p) const { return t.type == Tok::Punct && t.text == p; }
    // Consumes the token only on a match, so callers can try one alternative after another.
    bool accept_word(const char* word) {
        if (!is_word(peek(), word)) return false;
        next();
        return true;
    }
    bool accept_punct(const char* p) {
        if (!is_punct(peek(), p)) return false;
        next();
        return true;
    }
    void expect_word(const char* word) {
        if (!accept_word(word)) unexpected(std::string("expecting ") + word);
    }
    void expect_punct(const char* p) {
        if (!accept_punct(p)) unexpected(std::string("expecting '") + p + "'");
    }
    // Describes the current token, so the caller must not have moved past the one it objects to.
    [[noreturn]] void unexpected(const std::string& expecting = {}) const {
        const Token& t = peek();
        std::string what;
        switch (t.type) {
            case Tok::End: what = "unexpected end of query string"; break;
            case Tok::Ident: what = "unexpected identifier '" + t.text + "'"; break;
            case Tok::QuotedIdent: what = "unexpected quoted name '" + t.text + "'"; break;
            case Tok::String: what = "unexpected quoted string"; break;
            case Tok::Number: what = "unexpected number '" + t.text + "'"; break;
            case Tok::Bind:
            case Tok::CollectionBind: what = "unexpected bind parameter '" + t.text + "'"; break;
            case Tok::Punct: what = "unexpected '" + t.text + "'"; break;
        }
        if (!expecting.empty()) what += ", " + expecting;
        // Quotes up to 30 bytes from the token on. For End the offset equals the length of the
        // text, which substr allows, and the excerpt is empty.
        std::string near(text_.substr(t.pos, 30));
        lexer_.fail(t.pos, what + " near '" + near + "'");
    }

    // Charges nesting to the parser for as long as the guard lives. levels remembers how much this
    // guard has added, so its destructor gives back the same amount on a return or an exception.
    struct DepthGuard {
        Parser& p;
        int levels = 0;
        explicit DepthGuard(Parser& parser) : p(parser) { deepen(); }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
        ~DepthGuard() { p.depth_ -= levels; }
        void deepen() {
            ++levels;
            // Parsing recurses on the call stack, so without this limit a long run of brackets or
            // signs in the text could exhaust it.
            if (++p.depth_ > p.limits_.max_depth)
                throw ArangoError(400, err::query_too_much_nesting, "query is nested too deeply");
        }
    };

    // ---- scopes: a level per (sub)query; frame 0 holds what precedes the first FOR of the level
    struct Level {
        // The braces make a vector with one empty map, so frames.back() is valid from the start.
        std::vector<std::map<std::string, int>> frames{1};
        // Set by the first FOR or COLLECT of the level, which also adds the second frame. A level
        // has no more than two frames.
        bool for_seen = false;
    };

    // Searches from the innermost level outward and from the newer frame to the older, so a
    // subquery sees the variables around it and a shadowing name wins. The comparison is
    // case-sensitive, and -1 means that no such variable is visible.
    int lookup(const std::string& name) const {
        for (auto level = levels_.rbegin(); level != levels_.rend(); ++level)
            for (auto frame = level->frames.rbegin(); frame != level->frames.rend(); ++frame) {
                auto it = frame->find(name);
                if (it != frame->end()) return it->second;
            }
        return -1;
    }

    // Gives the name a fresh slot in the newest frame. A name visible at an outer level counts as
    // taken too, unless may_shadow is set, as it is for OLD, NEW and CURRENT.
    int declare(const std::string& name, bool may_shadow = false) {
        if (!may_shadow && lookup(name) >= 0)
            throw ArangoError(400, err::query_variable_redeclared, "variable '" + name + "' is assigned multiple times");
        // This also catches quoted names, which variable_name lets through unchecked: a variable
        // called `for` is refused here.
        if (reserved_words().count(upper(name)) && name != "OLD" && name != "NEW")
            throw parse_error("syntax error, variable name '" + name + "' is a keyword");
        int slot = slots_++;
        // With may_shadow the name may already be in this frame, and the assignment replaces its
        // slot. After a second write in the same query OLD means the newer document, while
        // expressions parsed earlier keep the older slot number.
        levels_.back().frames.back()[name] = slot;
        return slot;
    }

    // Later loops share the frame of the first. With "LET a = 1 FOR x IN c FOR y IN d", frame 0
    // holds a and frame 1 holds x and y, and COLLECT can then drop the loop variables by clearing
    // one frame.
    void open_loop_frame() {
        Level& level = levels_.back();
        if (!level.for_seen) {
            level.for_seen = true;
            level.frames.emplace_back();
        }
    }

    // Just reads the name. Callers declare it after they have parsed the expression that belongs
    // to it, so the name isn't visible inside its own definition.
    std::string variable_name() {
        const Token& t = peek();
        if (t.type == Tok::QuotedIdent) return next().text;
        if (t.type == Tok::Ident && !reserved_words().count(upper(t.text))) return next().text;
        unexpected("expecting variable name");
    }

    // Reads a name where the grammar demands a collection, and records it for the ParsedQuery. A
    // name that is a visible variable is refused.
    std::string collection_name() {
        const Token& t = peek();
        std::string name;
        if (t.type == Tok::CollectionBind) {
            name = collection_bind(next().text);
        } else if (t.type == Tok::Ident || t.type == Tok::QuotedIdent) {
            name = next().text;
            if (lookup(name) >= 0) throw parse_error("syntax error, '" + name + "' is a variable, not a collection");
        } else {
            unexpected("expecting collection name");
        }
        collections_.insert(name);
        return name;
    }

    std::string collection_bind(const std::string& name) {
        // Collection parameters are kept in the request under a name with one "@": "@@coll" in the
        // query looks up the key "@coll". This keeps them apart from a value parameter called
        // "coll".
        Val value = bind_value("@" + name);
        if (!value->is_string() || value->get_ref<const std::string&>().empty())
            throw ArangoError(400, err::query_bind_parameter_type,
                              "bind parameter '@" + name + "' has an invalid value or type");
        return value->get<std::string>();
    }

    // Bind values are moved out of the request, not copied: a batch can be megabytes.
    Val bind_value(const std::string& name) {
        // A parameter used twice must come from this cache, because its value in binds_ was moved
        // away at the first use.
        auto cached = bound_.find(name);
        if (cached != bound_.end()) return cached->second;
        if (!binds_.is_object() || !binds_.contains(name))
            throw ArangoError(400, err::query_bind_parameter_missing,
                              "no value specified for declared bind parameter '" + name + "'");
        Val value = make_val(std::move(binds_[name]));
        bound_.emplace(name, value);
        return value;
    }

    // ---- query levels
    std::unique_ptr<Query> parse_level(bool subquery) {
        // Subqueries come back here through the expression parser, so a level counts as nesting as
        // well.
        DepthGuard guard(*this);
        auto query = std::make_unique<Query>();
        // Set by RETURN, after which another operation is an error. A write doesn't set it, so
        // "INSERT ... INTO c RETURN NEW" is accepted.
        bool finished = false;
        while (true) {
            const Token& t = peek();
            // The closing parenthesis of a subquery is left in place for the caller that opened
            // it. In the outermost query a stray ")" falls through to the error below.
            if (t.type == Tok::End || (subquery && is_punct(t, ")"))) break;
            if (finished) unexpected();
            if (t.type != Tok::Ident) unexpected();
            // The counter belongs to the parser, so the limit covers the operations of the whole
            // query, subqueries included.
            if (++operations_ > limits_.max_operations)
                throw ArangoError(400, err::query_too_much_nesting, "query has too many operations");
            std::string word = upper(t.text);
            next();
            if (word == "FOR") parse_for(*query);
            else if (word == "LET") parse_let(*query);
            else if (word == "FILTER") parse_filter(*query);
            else if (word == "SORT") parse_sort(*query);
            else if (word == "LIMIT") parse_limit(*query);
            else if (word == "COLLECT") parse_collect(*query);
            else if (word == "RETURN") {
                parse_return(*query);
                finished = true;
            } else if (word == "INSERT") parse_insert(*query);
            else if (word == "UPDATE" || word == "REPLACE") parse_update(*query, word == "REPLACE");
            else if (word == "REMOVE") parse_remove(*query);
            else if (word == "UPSERT") parse_upsert(*query);
            else if (word == "WITH" && query->ops.empty() && levels_.size() == 1) parse_with_collections();
            else {
                // Steps back to the word just consumed, so the message names it and not the token
                // behind it.
                --pos_;
                unexpected();
            }
        }
        // Reached with an empty list for "()"-like subqueries cannot happen through starts_query,
        // but a query of WITH and collection names alone ends up here, as WITH adds no operation.
        if (query->ops.empty()) unexpected("expecting a query operation");
        OpKind last = query->ops.back().kind;
        bool ends_well = last == OpKind::Return || last == OpKind::Insert || last == OpKind::Update ||
                         last == OpKind::Replace || last == OpKind::Remove || last == OpKind::Upsert;
        if (!ends_well) unexpected("the query must end with RETURN or a data-modification operation");
        return query;
    }

    // The names are recorded as used collections, and no operation is created for them.
    void parse_with_collections() {
        do {
            collection_name();
        } while (accept_punct(","));
    }

    void parse_for(Query& q) {
        Op op(OpKind::For);
        std::string name = variable_name();
        if (is_punct(peek(), ","))
            throw parse_error("syntax error, graph traversals are not supported by this server");
        expect_word("IN");
        // Looks for traversal keywords before and after the expression, because a depth may come
        // first: in "IN 1..3 OUTBOUND" the range is parsed before the keyword is seen.
        for (const char* word : {"OUTBOUND", "INBOUND", "ANY", "SHORTEST_PATH"})
            if (is_word(peek(), word)) throw parse_error("syntax error, graph traversals are not supported by this server");
        ExprPtr source = parse_expr();
        for (const char* word : {"OUTBOUND", "INBOUND", "ANY"})
            if (is_word(peek(), word)) throw parse_error("syntax error, graph traversals are not supported by this server");
        // A plain collection is stored by name and other sources as an expression, so exactly one
        // of the two describes what the loop runs over.
        if (source->kind == ExprKind::Collection) op.collection = source->name;
        else op.expr = std::move(source);
        if (accept_word("OPTIONS")) parse_options();
        // The source has already been parsed, so "FOR users IN users" works: the second name
        // resolves to a collection before the variable exists. The frame must be opened before
        // declare, or the loop variable would land in frame 0 and outlive a COLLECT.
        open_loop_frame();
        op.slot = declare(name);
        q.ops.push_back(std::move(op));
    }

    // Relies on folding: an object built of constants, bind parameters included, has become a
    // single constant by now, while one that mentions a variable has not and is refused.
    ExprPtr parse_options() {
        ExprPtr options = parse_expr();
        if (!options->is_const() || !options->value->is_object())
            throw parse_error("syntax error, OPTIONS must be a constant object");
        return options;
    }

    void parse_let(Query& q) {
        Op op(OpKind::Let);
        std::string name = variable_name();
        expect_punct("=");
        op.expr = parse_expr();
        // Declared after its expression, so a LET cannot refer to itself.
        op.slot = declare(name);
        q.ops.push_back(std::move(op));
    }

    void parse_filter(Query& q) {
        Op op(OpKind::Filter);
        op.expr = parse_expr();
        q.ops.push_back(std::move(op));
    }

    void parse_sort(Query& q) {
        Op op(OpKind::Sort);
        do {
            SortKey key;
            key.expr = parse_expr();
            // DESC changes the key, while ASC is consumed without effect because it names the
            // default.
            if (accept_word("DESC")) key.ascending = false;
            else accept_word("ASC");
            op.sort.push_back(std::move(key));
        } while (accept_punct(","));
        q.ops.push_back(std::move(op));
    }

    // The value must be known now, so "LIMIT 2 * 5" and bind parameters pass because they fold,
    // and a variable is refused. what names the argument in the error message.
    ExprPtr limit_value(const char* what, bool null_allowed = false) {
        ExprPtr e = parse_expr();
        // A null count means no limit (the driver's find() and all() send "LIMIT 0, null").
        if (null_allowed && e->is_const() && e->value->is_null()) return e;
        if (!e->is_const() || !e->value->is_number() || e->value->get<double>() < 0)
            throw ArangoError(400, err::query_number_out_of_range,
                              std::string("LIMIT ") + what + " must be a non-negative number");
        return e;
    }

    void parse_limit(Query& q) {
        Op op(OpKind::Limit);
        // The meaning of the first number depends on the comma: in "LIMIT 5, 10" it is the offset,
        // in "LIMIT 5" the count. Null is accepted just for the count behind a comma.
        ExprPtr first = limit_value("count");
        if (accept_punct(",")) {
            op.offset = std::move(first);
            op.count = limit_value("count", true);
        } else {
            op.count = std::move(first);
        }
        q.ops.push_back(std::move(op));
    }

    // Leaves the slot unset. parse_collect assigns it later, when the old scope has been cleared.
    Assignment parse_assignment() {
        Assignment a;
        a.name = variable_name();
        expect_punct("=");
        a.expr = parse_expr();
        return a;
    }

    // Reads the clauses in a fixed order: groups, AGGREGATE, INTO, WITH COUNT INTO, OPTIONS. Their
    // expressions are parsed against the old scope, and the new names are declared at the end.
    void parse_collect(Query& q) {
        Op op(OpKind::Collect);
        std::string count_name, into_name;
        bool has_count = false;
        // Groups may be missing, as in "COLLECT WITH COUNT INTO n", where the next word opens a
        // later clause.
        if (!is_word(peek(), "WITH") && !is_word(peek(), "AGGREGATE") && !is_word(peek(), "INTO")) {
            do {
                op.groups.push_back(parse_assignment());
            } while (accept_punct(","));
        }
        if (accept_word("AGGREGATE")) {
            do {
                Assignment a;
                a.name = variable_name();
                expect_punct("=");
                // Checks both tokens before consuming either, so the error points at the start of
                // the faulty expression.
                if (peek().type != Tok::Ident || !is_punct(peek(1), "("))
                    unexpected("expecting an aggregate function call");
                a.function = upper(next().text);
                static const std::set<std::string> known = {"LENGTH", "COUNT", "SUM", "MIN", "MAX", "AVERAGE",
                                                            "AVG", "UNIQUE", "SORTED_UNIQUE", "COUNT_DISTINCT",
                                                            "COUNT_UNIQUE", "PUSH"};
                if (!known.count(a.function))
                    throw ArangoError(400, 1574, "invalid aggregate expression: " + a.function);
                expect_punct("(");
                ++paren_;
                a.expr = parse_expr();
                --paren_;
                expect_punct(")");
                op.aggregates.push_back(std::move(a));
            } while (accept_punct(","));
        }
        if (accept_word("INTO")) {
            into_name = variable_name();
            // With "INTO g = expr" just the given expression is kept. Otherwise the variables of
            // the current level are noted as pairs of name and slot, which has to happen before
            // the frame is cleared below. Variables of enclosing queries are not included.
            if (accept_punct("=")) op.into_expr = parse_expr();
            else
                for (const auto& frame : levels_.back().frames)
                    for (const auto& [name, slot] : frame) op.into_names.emplace_back(name, slot);
        }
        if (accept_word("WITH")) {
            expect_word("COUNT");
            expect_word("INTO");
            count_name = variable_name();
            has_count = true;
        }
        if (accept_word("OPTIONS")) parse_options();
        if (op.groups.empty() && op.aggregates.empty() && !has_count && into_name.empty())
            unexpected("expecting COLLECT variables");
        // COLLECT ends the loop scope: only what it declares (and what preceded the loops) stays visible.
        Level& level = levels_.back();
        // Clearing removes names, not slots, so expressions parsed earlier still work. After "LET
        // a = 1 FOR u IN users COLLECT c = u.city", a and c are visible and u is not. Without a
        // loop a second frame is opened instead, which leaves the earlier LET variables in frame
        // 0.
        if (level.for_seen) level.frames.back().clear();
        else {
            level.for_seen = true;
            level.frames.emplace_back();
        }
        // Coming after the clearing, this lets a group reuse the name of a loop variable: in
        // "COLLECT city = city" the right side already holds the old slot.
        for (auto& g : op.groups) g.slot = declare(g.name);
        for (auto& a : op.aggregates) a.slot = declare(a.name);
        if (!into_name.empty()) op.into_slot = declare(into_name);
        if (has_count) op.count_slot = declare(count_name);
        q.ops.push_back(std::move(op));
    }

    void parse_return(Query& q) {
        Op op(OpKind::Return);
        op.distinct = accept_word("DISTINCT");
        op.expr = parse_expr();
        q.ops.push_back(std::move(op));
    }

    // Keeps a top-level IN from being read as the IN operator in "UPDATE doc IN coll".
    ExprPtr parse_expr_before_in() {
        // parse_in stops while paren_ equals stop_in_at_. In "UPDATE doc IN coll" both are equal
        // and IN is left for the caller, but in "UPDATE (a IN b) IN coll" the first IN stands one
        // bracket deeper and is an operator. The old value is restored because a write can sit in
        // a subquery inside such an expression.
        int saved = stop_in_at_;
        stop_in_at_ = paren_;
        ExprPtr e = parse_expr();
        stop_in_at_ = saved;
        return e;
    }

    void expect_in_or_into() {
        if (!accept_word("IN") && !accept_word("INTO")) unexpected("expecting IN or INTO");
    }

    // Shared ending of INSERT, UPDATE, REPLACE and REMOVE. The options have to be read before OLD
    // is declared, as an INSERT's overwriteMode decides whether OLD exists. Both names come after
    // the write's own expressions, so they serve the operations that follow.
    void finish_write(Query& q, Op& op) {
        op.collection = collection_name();
        if (accept_word("OPTIONS")) op.options = parse_options();
        writes_ = true;
        // An INSERT that leaves a stored document as it is has no old version to name: OLD is then
        // no variable, and the server refuses a query that uses it.
        if (op.kind != OpKind::Insert || op.option_text("overwriteMode") != "ignore")
            op.old_slot = declare("OLD", true);
        op.new_slot = declare("NEW", true);
        q.ops.push_back(std::move(op));
    }

    void parse_insert(Query& q) {
        Op op(OpKind::Insert);
        op.expr = parse_expr_before_in();
        expect_in_or_into();
        finish_write(q, op);
    }

    void parse_update(Query& q, bool replace) {
        Op op(replace ? OpKind::Replace : OpKind::Update);
        // The operand must leave the IN before the collection name alone, and so must the optional
        // WITH part.
        op.expr = parse_expr_before_in();
        if (accept_word("WITH")) op.with = parse_expr_before_in();
        expect_in_or_into();
        finish_write(q, op);
    }

    void parse_remove(Query& q) {
        Op op(OpKind::Remove);
        op.expr = parse_expr_before_in();
        expect_in_or_into();
        finish_write(q, op);
    }

    void parse_upsert(Query& q) {
        Op op(OpKind::Upsert);
        // The search and insert expressions end at a keyword, so IN can be an ordinary operator in
        // them. The update expression is the one that borders on "IN coll".
        op.expr = parse_expr();
        expect_word("INSERT");
        op.with = parse_expr();
        if (accept_word("REPLACE")) op.upsert_replace = true;
        else expect_word("UPDATE");
        // OLD names the found document inside the update expression.
        int old_slot = declare("OLD", true);
        // OLD was declared just before this, so it is visible here but not in the insert
        // expression, and NEW follows after the write is complete.
        op.update = parse_expr_before_in();
        expect_in_or_into();
        op.collection = collection_name();
        if (accept_word("OPTIONS")) op.options = parse_options();
        writes_ = true;
        op.old_slot = old_slot;
        op.new_slot = declare("NEW", true);
        q.ops.push_back(std::move(op));
    }

    // ---- expressions
    ExprPtr parse_expr() {
        // Expressions in brackets, arguments and elements come back through here, so this guard
        // bounds most forms of nesting.
        DepthGuard guard(*this);
        return parse_ternary();
    }

    static ExprPtr node(ExprKind kind) { return std::make_unique<Expr>(kind); }
    static ExprPtr constant(Json value) {
        auto e = node(ExprKind::Const);
        e->value = make_val(std::move(value));
        return e;
    }
    // For values that are a Val already, such as bind parameters and the results of folding.
    static ExprPtr constant_val(Val value) {
        auto e = node(ExprKind::Const);
        e->value = std::move(value);
        return e;
    }

    // Folds expressions whose inputs are all constant; a failing fold is left for run time.
    ExprPtr fold(ExprPtr e) {
        // Null entries are optional parts left out and don't prevent folding.
        for (const auto& arg : e->args)
            if (arg && !arg->is_const()) return e;
        // A function that isn't pure may give a different result on each run, so it must not be
        // replaced by the value it has while parsing.
        if (e->kind == ExprKind::Call && !e->function->pure) return e;
        // Var and Collection have no arguments and would pass the test above, although their
        // values exist only at run time.
        if (e->kind == ExprKind::Subquery || e->kind == ExprKind::Collection || e->kind == ExprKind::Var ||
            e->kind == ExprKind::Expand || e->kind == ExprKind::Range)
            return e;
        // An expression that fails may stand where the query doesn't get to at run time, so the
        // error is not raised here.
        try {
            EvalContext ctx;
            Val folded = evaluate_constant(*e, ctx);
            // A fold that warns is left to run time, so the warning reaches the caller.
            return ctx.warnings.empty() ? constant_val(std::move(folded)) : std::move(e);
        } catch (const std::exception&) {
            return e;
        }
    }

    ExprPtr binary(ExprKind kind, ExprPtr left, ExprPtr right, BinaryOp op = BinaryOp::Eq) {
        // AQL's && and || yield an operand, so a constant left side decides statically.
        if (kind == ExprKind::Or && left->is_const()) return truthy(*left->value) ? std::move(left) : std::move(right);
        // For AND a true left side yields the right operand, and a false one yields itself. The
        // right side has been parsed by then in either case, so its bind parameters count as used.
        if (kind == ExprKind::And && left->is_const()) return truthy(*left->value) ? std::move(right) : std::move(left);
        // Extending the left operand's chain keeps the order of evaluation: each operator still
        // applies to everything on its left.
        ExprPtr e = left->kind == kind ? std::move(left) : nullptr;
        // A chain such as "a - b + c" becomes one node with the operands a, b, c and the operators
        // Sub, Add, not a nested pair. Long sums therefore stay flat, and a Binary node has one
        // operator fewer than it has operands.
        if (!e) {
            e = node(kind);
            e->args.push_back(std::move(left));
        }
        if (kind == ExprKind::Binary) e->ops.push_back(op);
        e->args.push_back(std::move(right));
        // Folding after each step reduces "1 + 2 + x" to 3 + x. In "x + 1 + 2" the chain already
        // contains a variable, so it stays as written.
        return fold(std::move(e));
    }

    ExprPtr parse_ternary() {
        ExprPtr cond = parse_or();
        if (!accept_punct("?")) return cond;
        DepthGuard guard(*this);  // the branches may be ternaries again
        auto e = node(ExprKind::Ternary);
        e->args.push_back(std::move(cond));
        // The short form "a ?: b" is marked by a null second argument, meaning that the
        // condition's own value is the result when it is true.
        if (accept_punct(":")) {
            e->args.push_back(nullptr);
        } else {
            e->args.push_back(parse_ternary());
            expect_punct(":");
        }
        e->args.push_back(parse_ternary());
        // A constant condition is replaced by the branch it selects, even if that branch is not
        // constant. This is done here and not in fold, which would need the branches to be
        // constant too.
        if (e->args[0]->is_const()) {
            bool yes = truthy(*e->args[0]->value);
            if (!e->args[1]) return yes ? std::move(e->args[0]) : std::move(e->args[2]);
            return yes ? std::move(e->args[1]) : std::move(e->args[2]);
        }
        return e;
    }

    // The lowest of the binary levels. Each level calls the next tighter one: OR, AND, equality,
    // IN, comparison, range, sum, product, then unary signs and accessors. The place of a call in
    // this chain is what sets an operator's precedence.
    ExprPtr parse_or() {
        ExprPtr left = parse_and();
        while (accept_word("OR") || accept_punct("||")) left = binary(ExprKind::Or, std::move(left), parse_and());
        return left;
    }

    ExprPtr parse_and() {
        ExprPtr left = parse_equality();
        while (accept_word("AND") || accept_punct("&&"))
            left = binary(ExprKind::And, std::move(left), parse_equality());
        return left;
    }

    // Operators of the same level group to the left. NOT is consumed only together with LIKE, so
    // both tokens are checked first.
    ExprPtr parse_equality() {
        ExprPtr left = parse_in();
        while (true) {
            BinaryOp op;
            if (accept_punct("==")) op = BinaryOp::Eq;
            else if (accept_punct("!=")) op = BinaryOp::Ne;
            else if (accept_word("LIKE")) op = BinaryOp::Like;
            else if (is_word(peek(), "NOT") && is_word(peek(1), "LIKE")) {
                next();
                next();
                op = BinaryOp::NotLike;
            } else if (accept_punct("=~")) op = BinaryOp::RegexMatch;
            else if (accept_punct("!~")) op = BinaryOp::RegexNotMatch;
            else return left;
            left = binary(ExprKind::Binary, std::move(left), parse_in(), op);
        }
    }

    ExprPtr parse_in() {
        ExprPtr left = parse_comparison();
        // While no IN is held back, stop_in_at_ is -1, which paren_ doesn't reach. At the
        // held-back depth NOT IN is left alone as well.
        while (stop_in_at_ != paren_) {
            BinaryOp op;
            if (accept_word("IN")) op = BinaryOp::In;
            else if (is_word(peek(), "NOT") && is_word(peek(1), "IN")) {
                next();
                next();
                op = BinaryOp::NotIn;
            } else return left;
            left = binary(ExprKind::Binary, std::move(left), parse_comparison(), op);
        }
        return left;
    }

    ExprPtr parse_comparison() {
        ExprPtr left = parse_range();
        while (true) {
            BinaryOp op;
            if (accept_punct("<")) op = BinaryOp::Lt;
            else if (accept_punct("<=")) op = BinaryOp::Le;
            else if (accept_punct(">")) op = BinaryOp::Gt;
            else if (accept_punct(">=")) op = BinaryOp::Ge;
            else return left;
            left = binary(ExprKind::Binary, std::move(left), parse_range(), op);
        }
    }

    ExprPtr parse_range() {
        ExprPtr left = parse_additive();
        // A range takes one ".." and no more: in "1..2..3" the second is left over and is reported
        // by the caller.
        if (!accept_punct("..")) return left;
        auto e = node(ExprKind::Range);
        e->args.push_back(std::move(left));
        e->args.push_back(parse_additive());
        return e;
    }

    ExprPtr parse_additive() {
        ExprPtr left = parse_multiplicative();
        while (true) {
            BinaryOp op;
            if (accept_punct("+")) op = BinaryOp::Add;
            else if (accept_punct("-")) op = BinaryOp::Sub;
            else return left;
            left = binary(ExprKind::Binary, std::move(left), parse_multiplicative(), op);
        }
    }

    // Binds tighter than the sums in parse_additive, so "a + b * c" hands the product over as one
    // finished right operand.
    ExprPtr parse_multiplicative() {
        ExprPtr left = parse_unary();
        while (true) {
            BinaryOp op;
            if (accept_punct("*")) op = BinaryOp::Mul;
            else if (accept_punct("/")) op = BinaryOp::Div;
            else if (accept_punct("%")) op = BinaryOp::Mod;
            else return left;
            left = binary(ExprKind::Binary, std::move(left), parse_unary(), op);
        }
    }

    // Calls itself for stacked signs such as "!!x", with a guard at each step. Accessors bind
    // tighter, so "-a.b" negates the attribute.
    ExprPtr parse_unary() {
        DepthGuard guard(*this);
        ExprKind kind;
        // NOT before IN or LIKE belongs to a two-word operator and is not taken as a negation.
        if (accept_punct("!") || (is_word(peek(), "NOT") && !is_word(peek(1), "IN") && !is_word(peek(1), "LIKE") && accept_word("NOT")))
            kind = ExprKind::Not;
        else if (accept_punct("-")) kind = ExprKind::Neg;
        else if (accept_punct("+")) kind = ExprKind::Plus;
        else return parse_postfix(parse_primary());
        auto e = node(kind);
        e->args.push_back(parse_unary());
        return fold(std::move(e));
    }

    ExprPtr parse_postfix(ExprPtr e) {
        // Every accessor wraps the tree once more, so a chain of them is nesting like any other.
        std::optional<DepthGuard> guard;
        while (true) {
            if (is_punct(peek(), ".") || is_punct(peek(), "[")) {
                // The guard is created by the first accessor and deepened by later ones, so
                // "a.b.c" adds two levels, and they are given back together on return.
                if (guard) guard->deepen();
                else guard.emplace(*this);
            }
            if (accept_punct(".")) {
                const Token& t = peek();
                std::string name;
                // Any identifier is accepted after a dot, keywords included, so "doc.filter" is an
                // attribute.
                if (t.type == Tok::Ident || t.type == Tok::QuotedIdent || t.type == Tok::String) name = next().text;
                else if (t.type == Tok::Bind) {
                    Val v = bind_value(next().text);
                    if (!v->is_string()) throw ArangoError(400, err::query_bind_parameter_type, "attribute name must be a string");
                    name = v->get<std::string>();
                } else unexpected("expecting attribute name");
                // The builder captures name by reference, which works because apply_accessor calls
                // it before returning.
                e = apply_accessor(std::move(e), [&](ExprPtr base) {
                    auto a = node(ExprKind::Attr);
                    a->name = name;
                    a->args.push_back(std::move(base));
                    return fold(std::move(a));
                });
            } else if (is_punct(peek(), "[")) {
                next();
                if (accept_punct("*")) {
                    e = parse_expansion(std::move(e));
                    continue;
                }
                // Inside the brackets IN is an operator again, even in the operand of an UPDATE.
                ++paren_;
                ExprPtr index = parse_expr();
                --paren_;
                expect_punct("]");
                e = apply_accessor(std::move(e), [&](ExprPtr base) {
                    auto a = node(ExprKind::Index);
                    a->args.push_back(std::move(base));
                    a->args.push_back(std::move(index));
                    return fold(std::move(a));
                });
            } else {
                return e;
            }
        }
    }

    // After "[*]" every further accessor applies to each element.
    template <typename Build>
    ExprPtr apply_accessor(ExprPtr e, Build build) {
        // For "u.tags[*].name" the Expand node stays on top and the attribute goes into its
        // projection, args[2]. If there is no projection yet, it starts as a variable that reads
        // the element's slot, and the accessor wraps that.
        if (e->kind != ExprKind::Expand) return build(std::move(e));
        ExprPtr& projection = e->args[2];
        if (!projection) {
            projection = node(ExprKind::Var);
            projection->slot = e->slot;
        }
        projection = build(std::move(projection));
        return e;
    }

    ExprPtr parse_expansion(ExprPtr source) {
        auto e = node(ExprKind::Expand);
        // Positions are fixed: 0 is the source, 1 the filter, 2 the projection and 3 the limit. A
        // clause that is absent leaves null.
        e->args.resize(4);
        e->args[0] = std::move(source);
        // CURRENT gets a level of its own, so it disappears with the closing bracket and an inner
        // expansion can shadow an outer one. The source was parsed earlier and cannot see it.
        levels_.emplace_back();
        e->slot = declare("CURRENT", true);
        ++paren_;
        // The clauses are optional but have to come in this order; one out of place fails at the
        // closing bracket.
        if (accept_word("FILTER")) e->args[1] = parse_expr();
        if (accept_word("LIMIT")) e->args[3] = parse_expr();
        if (accept_word("RETURN")) e->args[2] = parse_expr();
        --paren_;
        expect_punct("]");
        levels_.pop_back();
        return e;
    }

    ExprPtr parse_primary() {
        DepthGuard guard(*this);
        const Token& t = peek();
        switch (t.type) {
            case Tok::Number: return constant(next().number);
            case Tok::String: return constant(Json(next().text));
            // A bind parameter is an ordinary constant from here on, so expressions around it can
            // fold.
            case Tok::Bind: return constant_val(bind_value(next().text));
            case Tok::CollectionBind: {
                auto e = node(ExprKind::Collection);
                e->name = collection_bind(next().text);
                collections_.insert(e->name);
                return e;
            }
            case Tok::Punct:
                if (t.text == "(") return parse_parenthesis();
                if (t.text == "[") return parse_array();
                if (t.text == "{") return parse_object();
                unexpected();
            case Tok::QuotedIdent: return name_reference(next().text);
            case Tok::Ident: return parse_identifier();
            case Tok::End: unexpected();
        }
        unexpected();
    }

    ExprPtr parse_parenthesis() {
        next();
        ++paren_;
        ExprPtr e;
        // The first word decides. Either way the closing parenthesis is consumed here, since a
        // subquery stops in front of it.
        if (peek().type == Tok::Ident && starts_query(peek().text)) e = parse_subquery();
        else e = parse_expr();
        --paren_;
        expect_punct(")");
        return e;
    }

    ExprPtr parse_subquery() {
        auto e = node(ExprKind::Subquery);
        // The new level keeps the subquery's variables from leaking out, while lookup still finds
        // those outside.
        levels_.emplace_back();
        e->subquery = parse_level(true);
        levels_.pop_back();
        return e;
    }

    ExprPtr parse_array() {
        next();
        ++paren_;
        auto e = node(ExprKind::Array);
        // The test before each element allows a trailing comma, as in "[1, 2,]", and an empty
        // array, which folds to a constant.
        while (!is_punct(peek(), "]")) {
            e->args.push_back(parse_expr());
            if (!accept_punct(",")) break;
        }
        --paren_;
        expect_punct("]");
        return fold(std::move(e));
    }

    ExprPtr parse_object() {
        next();
        ++paren_;
        // args alternates between names and values, so entry k is found at 2k and 2k + 1.
        auto e = node(ExprKind::Object);
        while (!is_punct(peek(), "}")) {
            const Token& t = peek();
            ExprPtr key;
            bool shorthand_possible = false;
            std::string shorthand;
            if (t.type == Tok::Ident || t.type == Tok::QuotedIdent) {
                // Kept because an identifier may turn out to be both the name and the value, which
                // is known once the next token has been seen.
                shorthand = t.text;
                shorthand_possible = true;
                key = constant(Json(next().text));
            } else if (t.type == Tok::String) {
                key = constant(Json(next().text));
            } else if (t.type == Tok::Number) {
                // The name is the number as written, so {1.50: x} has the attribute "1.50".
                key = constant(Json(next().text));
            } else if (t.type == Tok::Bind) {
                Val v = bind_value(next().text);
                if (!v->is_string()) throw ArangoError(400, err::query_bind_parameter_type, "attribute name must be a string");
                key = constant_val(v);
            } else if (accept_punct("[")) {
                // A name in brackets is computed and may depend on variables, in which case the
                // object is built at run time.
                key = parse_expr();
                expect_punct("]");
            } else {
                unexpected("expecting attribute name");
            }
            if (accept_punct(":")) {
                e->args.push_back(std::move(key));
                e->args.push_back(parse_expr());
            } else if (shorthand_possible && (is_punct(peek(), ",") || is_punct(peek(), "}"))) {
                // "{name}" is short for "{name: name}". Strings, numbers and bind parameters have
                // no such form and need a colon.
                e->args.push_back(std::move(key));
                e->args.push_back(name_reference(shorthand));
            } else {
                unexpected("expecting ':'");
            }
            if (!accept_punct(",")) break;
        }
        --paren_;
        expect_punct("}");
        return fold(std::move(e));
    }

    ExprPtr parse_identifier() {
        const Token& t = peek();
        std::string word = upper(t.text);
        // The literals are handled before the check for reserved words, which would otherwise
        // refuse them.
        if (word == "TRUE" || word == "FALSE") {
            next();
            return constant(Json(word == "TRUE"));
        }
        if (word == "NULL") {
            next();
            return constant(Json());
        }
        // A word followed by "(" is looked up as a function even if a variable has the same name.
        if (is_punct(peek(1), "(") || is_punct(peek(1), "::")) return parse_call();
        if (reserved_words().count(word)) unexpected();
        return name_reference(next().text);
    }

    ExprPtr name_reference(const std::string& name) {
        int slot = lookup(name);
        if (slot >= 0) {
            auto e = node(ExprKind::Var);
            e->slot = slot;
            e->name = name;
            return e;
        }
        // A name that isn't a visible variable is taken as a collection and recorded as one, with
        // no check here that it exists.
        auto e = node(ExprKind::Collection);
        e->name = name;
        collections_.insert(name);
        return e;
    }

    ExprPtr parse_call() {
        // The position is saved before the name is consumed, so an unknown function is reported
        // where its name begins.
        std::size_t at = peek().pos;
        std::string name = upper(next().text);
        // Joins namespaced names in upper case: "my::func" is looked up as "MY::FUNC".
        while (accept_punct("::")) {
            if (peek().type != Tok::Ident) unexpected("expecting function name");
            name += "::" + upper(next().text);
        }
        const FunctionDef* def = find_function(name);
        if (!def)
            throw ArangoError(404, err::query_function_name_unknown,
                              "usage of unknown function '" + name + "()' at position " + Lexer::position(text_, at));
        expect_punct("(");
        ++paren_;
        auto e = node(ExprKind::Call);
        e->name = name;
        e->function = def;
        // Lets "LENGTH(FOR x IN c RETURN x)" do without a second pair of parentheses; the subquery
        // is then the sole argument. A query word directly followed by "(" is read as an argument
        // expression instead.
        if (peek().type == Tok::Ident && starts_query(peek().text) && !is_punct(peek(1), "(")) {
            e->args.push_back(parse_subquery());
        } else {
            while (!is_punct(peek(), ")")) {
                e->args.push_back(parse_expr());
                if (!accept_punct(",")) break;
            }
        }
        --paren_;
        expect_punct(")");
        int n = static_cast<int>(e->args.size());
        // A negative max_args means that there is no upper bound.
        if (n < def->min_args || (def->max_args >= 0 && n > def->max_args))
            throw ArangoError(400, err::query_function_argument_number_mismatch,
                              "invalid number of arguments for function '" + name +
                                  "()', expected number of arguments: minimum: " + std::to_string(def->min_args) +
                                  ", maximum: " + std::to_string(def->max_args));
        return fold(std::move(e));
    }

    // A view used for error messages, so the caller's text must stay alive while the parser runs.
    std::string_view text_;
    Json binds_;
    ParseLimits limits_;
    Lexer lexer_;
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    // Changed through DepthGuard, which keeps increments and decrements paired.
    int depth_ = 0;
    int operations_ = 0;
    // Number of brackets open around the current token, needed to tell the two meanings of IN
    // apart. Code that opens a bracket raises it before parsing the content and lowers it
    // afterwards.
    int paren_ = 0;
    int stop_in_at_ = -1;
    int slots_ = 0;
    bool writes_ = false;
    std::vector<Level> levels_;
    // Values by parameter name, collection parameters with their leading "@". It serves as a cache
    // and as the record of which parameters the query used.
    std::map<std::string, Val> bound_;
    std::set<std::string> collections_;
};

}  // namespace

// Takes the bind values by value, so a caller can move a large batch in without a copy.
ParsedQuery parse_query(std::string_view text, Json bind_vars, const ParseLimits& limits) {
    Parser parser(text, std::move(bind_vars), limits);
    return parser.run();
}

}  // namespace arangodb_standin
