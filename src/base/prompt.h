#pragma once
// Questions to the operator at the terminal. The text is shown followed by
// ": " and asked again while the answer is empty. Ctrl-C ends the run:
// "Aborted.", status 130. End of input (standard input closed, /dev/null, a
// pipe whose answers ran out) means nobody is there to answer: a usage
// error, status 2, whose line names the question and says what to give
// instead (to_give_instead, "give --resume or --restart to answer it in
// advance").
#include <string>
#include <string_view>

namespace lodestow {

enum class Echo { shown, hidden };

std::string ask(std::string_view question, Echo echo = Echo::shown, std::string_view to_give_instead = {});

}  // namespace lodestow
