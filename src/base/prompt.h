#pragma once
// Questions to the operator at the terminal. The text is shown followed by
// ": " and asked again while the answer is empty. End of input or Ctrl-C
// ends the run: "Aborted.", status 130; at end of input the hint follows,
// a line that says how to give the answer without a terminal.
#include <string>
#include <string_view>

namespace lodestow {

enum class Echo { shown, hidden };

std::string ask(std::string_view question, Echo echo = Echo::shown, std::string_view hint_at_end_of_input = {});

}  // namespace lodestow
