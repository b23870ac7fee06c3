// Text from backups (names, file names) set into the program's own lines: kept from reordering
// the text around it.
#pragma once

#include <string>
#include <string_view>

namespace dur_id_ave {

// `text` inside a first-strong isolate (U+2068 ... U+2069) when it holds anything that can move
// text in a bidirectional layout (right-to-left letters, Arabic digits, embedding, override or
// isolate controls); else `text` as it is. The isolate is balanced whatever `text` holds: an
// isolate closer of its own gets an opener in front of it, and openers it leaves open are closed,
// so that nothing inside reaches the text after it (a right-to-left override in a name cannot
// mirror the time stamp that follows).
std::string isolate_bidi(std::string_view text);

}  // namespace dur_id_ave
