#include "plugins/plugin_loader.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>

#include "common/errors.h"

namespace bl {

namespace {

std::string text_key(const Json& m, const char* key, const std::string& fallback, bool required) {
  if (!m.contains(key)) {
    if (required) throw Error(std::string("plugin.json 缺少 ") + key);
    return fallback;
  }
  if (!m[key].is_string()) throw Error(std::string("plugin.json 的 ") + key + " 不是文本");
  return m[key].get<std::string>();
}

bool bool_key(const Json& m, const char* key, bool fallback) {
  if (!m.contains(key)) return fallback;
  if (!m[key].is_boolean()) throw Error(std::string("plugin.json 的 ") + key + " 不是布尔值");
  return m[key].get<bool>();
}

// The entry module's absolute path. The manifest names a file inside the
// plug-in directory; a manifest must not make us load code from elsewhere,
// neither by an absolute path, nor by "..", nor through a symbolic link.
QString entry_module_path(const QString& plugin_path, const std::string& entry_module) {
  const QString name = QString::fromStdString(entry_module);
  const QString cleaned = QDir::cleanPath(name);
  const QString refused = QString::fromStdString("entry_module 不在插件目录内：" + entry_module);
  if (QDir::isAbsolutePath(name) || cleaned == ".." || cleaned.startsWith("../") || name.startsWith('\\') ||
      name.contains(':')) {
    throw Error(refused.toStdString());
  }
  const QDir dir(plugin_path);
  const QFileInfo file(dir.filePath(cleaned));
  if (!file.isFile()) throw Error("找不到入口模块 " + entry_module);
  const QString root = dir.canonicalPath() + '/';
  const QString target = file.canonicalFilePath();
  if (target.isEmpty() || !target.startsWith(root)) throw Error(refused.toStdString());
  return target;
}

}  // namespace

PluginManifest read_plugin_manifest(const QString& plugin_path) {
  QFile f(QDir(plugin_path).filePath(PLUGIN_MANIFEST_FILE));
  if (!f.open(QIODevice::ReadOnly)) throw Error("无法读取 plugin.json：" + f.errorString().toStdString());
  const QByteArray bytes = f.readAll();
  // The JSON library's own complaint would carry the bad bytes on into every
  // message and listing built from it. Bytes that are not UTF-8 come back
  // changed from a decode and encode.
  if (QString::fromUtf8(bytes).toUtf8() != bytes)
    throw Error("plugin.json 不是 UTF-8 编码的文本（可能以 GBK 等编码保存，或在一个字符中间被截断）");
  Json m;
  try {
    m = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::parse_error& e) {
    // The parser's own message is English and names its internals; the
    // user needs where the file goes wrong.
    const auto at =
        std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, static_cast<std::size_t>(bytes.size()));
    const QByteArray before = bytes.left(static_cast<qsizetype>(at));
    const auto line = before.count('\n') + 1;
    const auto column = at - static_cast<std::size_t>(before.lastIndexOf('\n') + 1) + 1;
    throw Error("plugin.json 不是有效的 JSON：第 " + std::to_string(line) + " 行第 " +
                std::to_string(column) + " 个字节处有语法错误");
  } catch (const Json::exception&) {
    throw Error("plugin.json 不是有效的 JSON：内容无法解析");
  }
  if (!m.is_object()) throw Error("plugin.json 不是 JSON 对象");
  PluginManifest out;
  out.info.plugin_id = text_key(m, "plugin_id", "", true);
  out.info.name = text_key(m, "name", "", true);
  out.info.version = text_key(m, "version", "", true);
  out.info.author = text_key(m, "author", "", false);
  out.info.description = text_key(m, "description", "", false);
  out.info.input_type = text_key(m, "input_type", "spectrum", false);
  out.info.output_type = text_key(m, "output_type", "json", false);
  out.info.requires_stop = bool_key(m, "requires_stop", true);
  out.entry_module = text_key(m, "entry_module", "", false);
  out.entry_class = text_key(m, "entry_class", "", false);
  out.builtin = bool_key(m, "builtin", false);
  return out;
}

std::shared_ptr<PluginInterface> create_plugin_instance(const QString& plugin_path,
                                                        const PluginManifest& manifest) {
  if (manifest.entry_module.empty()) throw Error("plugin.json 缺少 entry_module");
  if (manifest.entry_class.empty()) throw Error("plugin.json 缺少 entry_class");
  const QString path = entry_module_path(plugin_path, manifest.entry_module);

  // The library is never unloaded: instances, and runs that outlived their
  // time limit, may still execute its code. QLibrary's destructor leaves it
  // loaded, and loading the same file again only raises its reference count.
  QLibrary lib(path);
  if (!lib.load()) {
    throw Error("无法加载入口模块 " + manifest.entry_module + "：" + lib.errorString().toStdString());
  }
  using AbiFn = int (*)();
  using FactoryFn = PluginInterface* (*)(const char*);
  const auto abi = reinterpret_cast<AbiFn>(lib.resolve(BL_PLUGIN_ABI_SYMBOL));
  const auto factory = reinterpret_cast<FactoryFn>(lib.resolve(BL_PLUGIN_FACTORY_SYMBOL));
  if (!abi && !factory) throw Error(manifest.entry_class + " 未继承 PluginInterface");
  if (!abi) throw Error("入口模块 " + manifest.entry_module + " 缺少导出函数 " + BL_PLUGIN_ABI_SYMBOL);
  if (!factory)
    throw Error("入口模块 " + manifest.entry_module + " 缺少导出函数 " + BL_PLUGIN_FACTORY_SYMBOL);
  const int version = abi();
  if (version != BL_PLUGIN_ABI_VERSION) {
    throw Error("插件接口版本不符：插件为 " + std::to_string(version) + "，程序为 " +
                std::to_string(BL_PLUGIN_ABI_VERSION));
  }
  PluginInterface* raw = factory(manifest.entry_class.c_str());
  if (!raw) throw Error("入口模块 " + manifest.entry_module + " 中没有类 " + manifest.entry_class);
  return std::shared_ptr<PluginInterface>(raw);
}

}  // namespace bl
