// The conversion library's entry: include this to reach everything the library offers at once:
// the phone and naming helpers, the contact and settings stores, the Android reader and the iPhone
// backup modules (each module adds its header here). The PDF group (fonts, renderers, report,
// converter) has headers of its own and is set up on first use (pdf_group.hpp); so has the export
// wing that drives it. A name the library does not offer does not compile.
#pragma once

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/records.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/core/version.hpp"

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/core/pdf_group.hpp"
#include "dur_id_ave/core/phone_utils.hpp"

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/settings_manager.hpp"

#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_contacts.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"

#include "dur_id_ave/packages/backup_extractor.hpp"
#include "dur_id_ave/packages/package_format.hpp"
#include "dur_id_ave/packages/package_reader.hpp"
