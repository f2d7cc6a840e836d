// A lexer for GraphQL documents that outlines their top-level definitions.
#include "graphql/document.h"

#include <optional>

namespace sim::graphql {

namespace {

// Finds which operations and fragments a GraphQL document defines, without checking their bodies
// against the grammar. OutlineDocument reads the head of each definition from the Lexer, then
// skipDefinition matches brackets until its selection set closes. A token that was read to look
// ahead is handed on as pending, since the Lexer cannot step back. Lexical errors also arrive as
// an End token, so code that meets End must ask error() whether the text really ended. Definitions
// found before an error stay in the outline.
struct Token {
  enum Kind { Name, Punct, Value, End } kind = End;
  std::string text;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // byte order mark
  }

  // The next token; Kind End at the end. Sets error on a lexical error.
  Token Next() {
    skipIgnored();
    if (pos_ >= s_.size()) return {};
    const char c = s_[pos_];
    if (isNameStart(c)) {
      const std::size_t start = pos_;
      while (pos_ < s_.size() && isNameChar(s_[pos_])) ++pos_;
      return {Token::Name, std::string(s_.substr(start, pos_ - start))};
    }
    if (c == '"') return string();
    // Takes a number loosely, as one token without checking its form: "-1.5e+3" is a single Value.
    // The first character is consumed at once, so a lone "-" also moves the position forward.
    if (c == '-' || isDigit(c)) {
      const std::size_t start = pos_++;
      while (pos_ < s_.size() && (isNameChar(s_[pos_]) || s_[pos_] == '.' || s_[pos_] == '+' || s_[pos_] == '-')) {
        ++pos_;
      }
      return {Token::Value, std::string(s_.substr(start, pos_ - start))};
    }
    if (s_.substr(pos_).starts_with("...")) {
      pos_ += 3;
      return {Token::Punct, "..."};
    }
    if (std::string_view("!$&()=:@[]{}|").find(c) != std::string_view::npos) {
      ++pos_;
      return {Token::Punct, std::string(1, c)};
    }
    return fail("unexpected character '" + std::string(1, c) + "'");
  }

  const std::string& error() const { return error_; }

 private:
  static bool isNameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

  void skipIgnored() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      // Commas count as white space in GraphQL.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else {
        return;
      }
    }
  }

  Token string() {
    // Must be tested before the ordinary string, because three quotes would otherwise read as an
    // empty string followed by a stray quote.
    if (s_.substr(pos_).starts_with("\"\"\"")) {  // block string; \""" escapes a quote triple
      for (std::size_t i = pos_ + 3; i + 2 < s_.size(); ++i) {
        if (s_.compare(i, 4, "\\\"\"\"") == 0) {
          // With the loop's own step this passes all four characters of the escape, so its quotes
          // cannot close the string.
          i += 3;
        } else if (s_.compare(i, 3, "\"\"\"") == 0) {
          pos_ = i + 3;
          // Only the quotes are returned. The contents do not matter here, and as a Value token
          // any brackets inside the string stay out of the matching.
          return {Token::Value, "\"\"\""};
        }
      }
      return fail("unterminated block string");
    }
    for (std::size_t i = pos_ + 1; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '\n' || c == '\r') {
        break;
      } else if (c == '"') {
        pos_ = i + 1;
        return {Token::Value, "\""};
      }
    }
    return fail("unterminated string");
  }

  // Keeps the first error and moves to the end of the text, so each later call to Next returns End
  // and the callers' loops finish.
  Token fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    pos_ = s_.size();
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

bool isOpen(const std::string& p) { return p == "{" || p == "(" || p == "["; }
bool isClose(const std::string& p) { return p == "}" || p == ")" || p == "]"; }
// Expects an opening bracket; whatever is not a brace or parenthesis is taken as a square one.
char closerOf(char open) { return open == '{' ? '}' : (open == '(' ? ')' : ']'); }

// Reads tokens up to the end of the current definition: the close of its
// first top-level selection set. The first token after the keyword and
// name (if any) is passed in as pending.
std::string skipDefinition(Lexer& lexer, std::optional<Token> pending) {
  std::string stack;
  bool seenSelection = false;
  for (;;) {
    Token t = pending ? std::move(*pending) : lexer.Next();
    pending.reset();
    if (t.kind == Token::End) return lexer.error().empty() ? "unexpected end of document" : lexer.error();
    if (t.kind != Token::Punct) continue;
    if (isOpen(t.text)) {
      // Only a brace outside all other brackets opens the selection set. In "query Q($a: T = {x:
      // 1}) { id }" the default's brace lies inside the parentheses, so the closing parenthesis
      // empties the stack without ending the definition; the brace after "id" does.
      if (stack.empty() && t.text == "{") seenSelection = true;
      stack += t.text[0];
    } else if (isClose(t.text)) {
      if (stack.empty() || closerOf(stack.back()) != t.text[0]) return "unbalanced '" + t.text + "'";
      stack.pop_back();
      if (stack.empty() && seenSelection) return {};
    }
  }
}

}  // namespace

DocumentOutline OutlineDocument(std::string_view text) {
  DocumentOutline out;
  Lexer lexer(text);
  for (;;) {
    Token t = lexer.Next();
    if (t.kind == Token::End) {
      if (!lexer.error().empty()) out.error = lexer.error();
      break;
    }
    std::optional<Token> pending;
    if (t.kind == Token::Punct && t.text == "{") {
      out.operations.push_back({"query", ""});
      // The brace is handed on so that skipDefinition sees it open; without it the closing one
      // would be reported as unbalanced.
      pending = std::move(t);
    } else if (t.kind == Token::Name && (t.text == "query" || t.text == "mutation" || t.text == "subscription")) {
      OperationDefinition op{t.text, ""};
      Token next = lexer.Next();
      if (next.kind == Token::Name) {
        op.name = next.text;
      } else {
        // An unnamed operation, as in "query { id }": the token already read belongs to the body,
        // or is the End that skipDefinition reports.
        pending = std::move(next);
      }
      out.operations.push_back(std::move(op));
    } else if (t.kind == Token::Name && t.text == "fragment") {
      Token name = lexer.Next();
      if (name.kind != Token::Name) {
        out.error = "a fragment definition needs a name";
        break;
      }
      out.fragments.push_back(name.text);
    } else {
      out.error = "unexpected \"" + t.text + "\" where a definition should begin";
      break;
    }
    if (std::string err = skipDefinition(lexer, std::move(pending)); !err.empty()) {
      out.error = err;
      break;
    }
  }
  // Text that is empty or holds only fragments is an error too, but does not replace one found
  // earlier.
  if (out.error.empty() && out.operations.empty()) out.error = "the document defines no operation";
  return out;
}

}  // namespace sim::graphql
