// The update command ("zelvora update --check | --now") and the construction
// of the updater that the service run shares with it.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "config/config.h"
#include "index/db.h"
#include "selfupdate/updater.h"

namespace zelvora::app {

// The update commands as both usage texts list them.
inline constexpr std::string_view kUpdateCommandsText =
    "Güncelleme komutları:\n"
    "  zelvora.exe update --check [-config <yol>]   yeni sürüm var mı, bak (dosya değiştirmez)\n"
    "  zelvora.exe update --now   [-config <yol>]   yeni sürümü indir, doğrula, kur ve hizmeti yeniden başlat\n";

// The updater of this installation: the update settings of cfg, the program
// version, the running executable, the catalog as the store of its state.
std::shared_ptr<selfupdate::Updater> newUpdater(const config::Config& cfg, std::shared_ptr<index::DB> db,
                                                const Logger& logger);

// Runs the update command with the arguments after "update". Results for a
// person go to out; usage texts, parser messages and log records go to err,
// or to log_sink when one is given.
Error runUpdateCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                       std::shared_ptr<LogSink> log_sink = nullptr);

// The usage text of the update command; flag_list is its flag set's own list.
std::string updateUsageText(const std::string& flag_list);

}  // namespace zelvora::app
