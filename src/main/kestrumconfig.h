// The two configuration files of the core program, as far as this system reads them: every
// member takes part in the type test that decides whether a file is sound.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/base/record.h"
#include "common/base/secret.h"

namespace entry {

// Port is an integer, so a quoted port such as "80" makes the whole core file fail to read and
// count as unsound.
struct CoreProxySetting {
  std::string IP;
  std::int64_t Port = 0;
  std::string UserName;
  common::base::Secret Password;
  std::string Protocol;
};
// Each field pairs a JSON key with its member. The key text, not the member name, must match the
// file, so renaming a member leaves the file format unchanged. Keys absent from a file leave the
// member at its default: the tests read files with most keys missing and still find them sound.
TOVRIN_RECORD(CoreProxySetting, field("IP", &CoreProxySetting::IP),
              field("Port", &CoreProxySetting::Port),
              field("UserName", &CoreProxySetting::UserName),
              field("Password", &CoreProxySetting::Password),
              field("Protocol", &CoreProxySetting::Protocol))

struct VirtualHostDetails {
  std::string EndpointID;
  std::string IPAddress;
};
TOVRIN_RECORD(VirtualHostDetails, field("EndpointID", &VirtualHostDetails::EndpointID),
              field("IPAddress", &VirtualHostDetails::IPAddress))

struct VirtualHost {
  // Map keys are taken from the keys of the JSON object, and each value must read as a
  // VirtualHostDetails record.
  std::map<std::string, VirtualHostDetails> VirtualHostDetailsMap;
};
TOVRIN_RECORD(VirtualHost, field("VirtualHostDetailsMap", &VirtualHost::VirtualHostDetailsMap))

struct DeviceDetails {
  std::string EndpointID;
};
TOVRIN_RECORD(DeviceDetails, field("EndpointID", &DeviceDetails::EndpointID))

struct SNMPDevices {
  std::map<std::string, DeviceDetails> DeviceDetailsMap;
};
TOVRIN_RECORD(SNMPDevices, field("DeviceDetailsMap", &SNMPDevices::DeviceDetailsMap))

struct OtherFileLocation {
  // Nine location strings. When present, each must be a JSON string; any other type fails the read
  // and so the soundness test.
  std::string ScheduleConfig, EventScheduleConfig, ThirdPartyConfig, GlobalManifest,
      AgentPluginConfig, KestrumStaticConfig, Tovrin, OfflineMessageDBName, TempFolder;
};
TOVRIN_RECORD(OtherFileLocation, field("ScheduleConfig", &OtherFileLocation::ScheduleConfig),
              field("EventScheduleConfig", &OtherFileLocation::EventScheduleConfig),
              field("ThirdPartyConfig", &OtherFileLocation::ThirdPartyConfig),
              field("GlobalManifest", &OtherFileLocation::GlobalManifest),
              field("AgentPluginConfig", &OtherFileLocation::AgentPluginConfig),
              field("KestrumStaticConfig", &OtherFileLocation::KestrumStaticConfig),
              field("Tovrin", &OtherFileLocation::Tovrin),
              field("OfflineMessageDBName", &OtherFileLocation::OfflineMessageDBName),
              field("TempFolder", &OtherFileLocation::TempFolder))

struct CoreConfig {
  // The four addresses that sound() requires to be non-empty.
  std::string HeartbeatServiceURL, HeartbeatServiceSecureURL, AgentServiceURL, EndpointID;
  CoreProxySetting ProxySetting;
  common::base::Secret RegistrationToken;
  std::string RegistrationHash;
  std::map<std::string, VirtualHost> VirtualHosts;
  entry::SNMPDevices SNMPDevices;
  std::string UninstallFlag, SelfID;
  entry::OtherFileLocation OtherFileLocation;
  common::base::Secret PrivateKey;
  std::string AgentInstallationMode, DCRegID, HeartbeatBrokerPath;

  // Only these four strings count. Empty proxy, registration or location fields do not make the
  // file unsound, while a file missing any of these keys reads them as empty and is unsound.
  bool sound() const {
    return !EndpointID.empty() && !AgentServiceURL.empty() && !HeartbeatServiceSecureURL.empty() &&
           !HeartbeatServiceURL.empty();
  }
};
// Unknown keys in the file, such as the one the tests add, do not stop the read.
TOVRIN_RECORD(CoreConfig, field("HeartbeatServiceURL", &CoreConfig::HeartbeatServiceURL),
              field("HeartbeatServiceSecureURL", &CoreConfig::HeartbeatServiceSecureURL),
              field("AgentServiceURL", &CoreConfig::AgentServiceURL),
              field("EndpointID", &CoreConfig::EndpointID),
              field("ProxySetting", &CoreConfig::ProxySetting),
              field("RegistrationToken", &CoreConfig::RegistrationToken),
              field("RegistrationHash", &CoreConfig::RegistrationHash),
              field("VirtualHosts", &CoreConfig::VirtualHosts),
              field("SNMPDevices", &CoreConfig::SNMPDevices),
              field("UninstallFlag", &CoreConfig::UninstallFlag),
              field("SelfID", &CoreConfig::SelfID),
              field("OtherFileLocation", &CoreConfig::OtherFileLocation),
              field("PrivateKey", &CoreConfig::PrivateKey),
              field("AgentInstallationMode", &CoreConfig::AgentInstallationMode),
              field("DCRegID", &CoreConfig::DCRegID),
              field("HeartbeatBrokerPath", &CoreConfig::HeartbeatBrokerPath))

struct PluginInfo {
  std::string Path, Type;
  // When the keys are absent, Active stays false and both counts stay 0.
  bool Active = false;
  std::int64_t PluginExecutionTimeoutInSeconds = 0;
  std::int64_t ParallelExecutionsCount = 0;
};
TOVRIN_RECORD(PluginInfo, field("Path", &PluginInfo::Path), field("Type", &PluginInfo::Type),
              field("Active", &PluginInfo::Active),
              field("PluginExecutionTimeoutInSeconds",
                    &PluginInfo::PluginExecutionTimeoutInSeconds),
              field("ParallelExecutionsCount", &PluginInfo::ParallelExecutionsCount))

struct PluginPath {
  // webFunction keeps its lower-case member name, matching its key.
  std::string Shutdown, Hello, Data, Registration, Heartbeat, Configuration, webFunction;
};
TOVRIN_RECORD(PluginPath, field("Shutdown", &PluginPath::Shutdown),
              field("Hello", &PluginPath::Hello), field("Data", &PluginPath::Data),
              field("Registration", &PluginPath::Registration),
              field("Heartbeat", &PluginPath::Heartbeat),
              field("Configuration", &PluginPath::Configuration),
              field("webFunction", &PluginPath::webFunction))

struct AgentPluginConfig {
  // Numeric settings held as double, each 0 when its key is absent.
  double PluginHealthCheckIntervalInSeconds = 0, PluginRestartRetries = 0,
         PluginRetryIntervalInSeconds = 0, ExecuteOnStartupRetryIntervalSec = 0,
         ExecuteOnStartupRetryCount = 0, DefaultPluginExecutionTimeoutInSeconds = 0,
         ServerAcceptRetryCount = 0, AcceptWaitTimeInSeconds = 0;
  // Its entry count is what pluginFileSound and the backup compare with 3: four or more entries
  // make the file sound and worth backing up. The keys are plugin names, such as p0 in the tests.
  std::map<std::string, PluginInfo> PluginsLocation;
  entry::PluginPath PluginPath;
};
TOVRIN_RECORD(AgentPluginConfig,
              field("PluginHealthCheckIntervalInSeconds",
                    &AgentPluginConfig::PluginHealthCheckIntervalInSeconds),
              field("PluginRestartRetries", &AgentPluginConfig::PluginRestartRetries),
              field("PluginRetryIntervalInSeconds",
                    &AgentPluginConfig::PluginRetryIntervalInSeconds),
              field("ExecuteOnStartupRetryIntervalSec",
                    &AgentPluginConfig::ExecuteOnStartupRetryIntervalSec),
              field("ExecuteOnStartupRetryCount", &AgentPluginConfig::ExecuteOnStartupRetryCount),
              field("DefaultPluginExecutionTimeoutInSeconds",
                    &AgentPluginConfig::DefaultPluginExecutionTimeoutInSeconds),
              field("ServerAcceptRetryCount", &AgentPluginConfig::ServerAcceptRetryCount),
              field("AcceptWaitTimeInSeconds", &AgentPluginConfig::AcceptWaitTimeInSeconds),
              field("PluginsLocation", &AgentPluginConfig::PluginsLocation),
              field("PluginPath", &AgentPluginConfig::PluginPath))

}  // namespace entry
