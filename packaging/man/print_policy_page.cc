// Prints ulmik-helper-policy(5): the page TEMPLATE (configured by CMake)
// with its marker line replaced by what `ulmik-helperctl rules` lists,
// typeset. The listing is the one the rules command writes from the
// policy's own tables, so the page cannot say other than the helper decides.
//   print_policy_page TEMPLATE > ulmik-helper-policy.5
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "ulmik-helperctl/rules_command.h"

namespace {

constexpr std::string_view marker = R"(.\" The policy's listing goes here.)";

// Text as roff reads it literally: a backslash escaped, a leading control
// character made text, and characters a terminal would show otherwise
// (a hyphen for a minus, curly quotes) named.
std::string roffText(std::string_view text) {
  std::string out;
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) {
    out = "\\&";
  }
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      // As typed: a minus, not a hyphen; straight quotes.
      case '-':
        out += "\\-";
        break;
      case '\'':
        out += "\\(aq";
        break;
      case '`':
        out += "\\(ga";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::size_t indentOf(std::string_view line) {
  const std::size_t at = line.find_first_not_of(' ');
  return at == std::string_view::npos ? 0 : at;
}

// The listing has three levels: statements at the margin, one row per
// command (or path, or field) two spaces in, and what qualifies a row six
// spaces in. Each becomes a paragraph of its own depth, filled to the page.
// Words are never hyphenated nor lines justified: every word is one to type
// as it stands.
void typesetListing(const std::string& listing, std::ostream& out) {
  out << ".nh\n.ad l\n";
  std::istringstream lines(listing);
  std::string line;
  bool inList = false;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      continue;
    }
    const std::size_t indent = indentOf(line);
    const std::string_view text = std::string_view(line).substr(indent);
    if (indent == 0) {
      if (inList) {
        out << ".PD\n";
        inList = false;
      }
      out << (text.front() == '/' ? ".SS \"" + roffText(text) + "\"\n" : ".PP\n" + roffText(text) + "\n");
      continue;
    }
    if (!inList) {
      out << ".PD 0\n";
      inList = true;
    }
    // A legend row, "<field>   what it expects": the field as a tag.
    const std::size_t gap = text.find("  ");
    if (indent == 2 && text.front() == '<' && gap != std::string_view::npos) {
      out << ".TP 4\n.I " << roffText(text.substr(0, gap)) << "\n"
          << roffText(text.substr(text.find_first_not_of(' ', gap))) << "\n";
    } else {
      out << ".IP \"\" " << (indent == 2 ? 2 : 6) << "\n" << roffText(text) << "\n";
    }
  }
  if (inList) {
    out << ".PD\n";
  }
  out << ".ad\n.hy\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: print_policy_page TEMPLATE\n";
    return 2;
  }
  std::ifstream page(argv[1]);
  if (!page) {
    std::cerr << "print_policy_page: cannot read " << argv[1] << '\n';
    return 1;
  }
  std::ostringstream listing;
  ulmik::tools::writeRules(listing);
  std::string line;
  bool placed = false;
  while (std::getline(page, line)) {
    if (line == marker) {
      typesetListing(listing.str(), std::cout);
      placed = true;
    } else {
      std::cout << line << '\n';
    }
  }
  if (!placed) {
    std::cerr << "print_policy_page: " << argv[1] << " has no line " << marker << '\n';
    return 1;
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
