// The conversion library's entry: include this to reach everything the library offers at once:
// the phone and naming helpers, the Android reader and the iPhone backup modules (each module
// adds its header here). The PDF group (fonts, renderers, report, converter) has headers of its
// own and is set up on first use (pdf_group.hpp). A name the library does not offer does not
// compile.
#pragma once

#include "dur_id_ave/version.hpp"
#include "dur_id_ave/app_logger.hpp"
#include "dur_id_ave/datetime.hpp"
#include "dur_id_ave/records.hpp"
#include "dur_id_ave/settings.hpp"

#include "dur_id_ave/phone_utils.hpp"
#include "dur_id_ave/contacts.hpp"
#include "dur_id_ave/xml_parser.hpp"
#include "dur_id_ave/pdf_group.hpp"

#include "dur_id_ave/iphone_backup.hpp"
#include "dur_id_ave/iphone_contacts.hpp"
#include "dur_id_ave/iphone_messages.hpp"
