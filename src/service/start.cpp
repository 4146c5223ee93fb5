#include "service/start.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "adapter/zelkora/zelkora.hpp"
#include "busclient/address.hpp"
#include "busclient/message.hpp"
#include "busclient/mqtt_transport.hpp"
#include "common/log/log.hpp"
#include "common/proxy.hpp"
#include "service/service.hpp"
#include "service/settings_env.hpp"

namespace zelk::service {

namespace {

// The one message the service publishes of its own making, right after the broker connection.
void publishStartupMessage(busclient::MqttTransport& transport) {
  busclient::Address address;
  address.MsgType = "evt";
  address.ResourceType = "dev";
  address.ResourceName = "zelktavo";
  address.ResourceAddress = "1";
  address.ServiceName = "temp_sensor";
  address.ServiceAddress = "300";
  auto message =
      busclient::NewFloatMessage("evt.sensor.report", "temp_sensor", 35.5, std::nullopt, std::nullopt, nullptr);
  (void)transport.Publish(std::move(address), message);
}

}  // namespace

void Start(const model::Configs& configs) {
  const LogFileLimit logLimit = LogFileLimitFromEnvironment();
  SetupLog(configs.LogFile, configs.LogLevel, configs.LogFormat, logLimit.maxFileSize);
  log::info("--------------Starting zelktavo----------------");
  for (const auto& e : logLimit.rejected) log::error("Log setting from the environment: ", e);
  // Read before anything connects, so that a rejected value is reported near the top of the log.
  const hubclient::Settings hubSettings = HubSettingsFromEnvironment();
  busclient::MqttTransport::Settings busSettings = BusSettingsFromEnvironment();
  // Before the broker's client exists: from here on only our own proxy choice reaches it.
  proxy::TakeOverEnvironment();

  // TLS files are checked now: one that cannot be used would otherwise only show as failed
  // connections, attempt after attempt.
  auto tls = busclient::TlsSettingsFromConfig(configs.MqttCAFile, configs.MqttClientCert, configs.MqttClientKey,
                                              configs.MqttTlsInsecure);
  if (!tls) {
    log::error("Can't use the MQTT TLS settings. Error:", tls.error());
    if (!configs.LogFile.empty()) std::fprintf(stderr, "Can't use the MQTT TLS settings. Error:%s\n", tls.error().text.c_str());
    std::exit(2);  // a configuration error, like a configuration file that cannot be read
  }
  busSettings.tls = *tls;

  auto transport = busclient::NewMqttTransport(configs.MqttServerURI, configs.MqttClientIdPrefix,
                                               configs.MqttUsername, configs.MqttPassword, true, 1, 1, busSettings);
  auto started = transport->Start();
  publishStartupMessage(*transport);
  if (!started) {
    log::error("Can't connect to broker. Error:", started.error());
  } else {
    log::info("Connected");
  }

  // Lives for the whole process; nothing is torn down.
  auto* adapter = adapter::NewZelkoraAdapter(transport, configs.ZelkHost, hubSettings).release();
  (void)adapter->Start();

  // No orderly stop: the process runs until it is killed.
  while (true) ::pause();
}

}  // namespace zelk::service
