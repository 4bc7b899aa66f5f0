// A snapshot in the program's JSON form, with every key present, for tests to
// start from and change.
export function makeSnapshot() {
  return {
    version: '1.1.1',
    settings: {
      syncplay: {
        enabled: true,
        port: 8999,
        password: '',
        motd: '',
        isolateRooms: false,
        disableChat: false,
        disableReady: false,
        maxChatMessageLength: 150,
        maxUsernameLength: 150,
        upnp: false,
      },
      jellyfin: {
        enabled: true,
        httpPort: 8096,
        httpsPort: 8920,
        upnp: false,
        setupComplete: true,
        adminUser: 'admin',
        adminUserId: 'a1b2',
        deviceId: 'dev-1',
      },
      tls: { enabled: false, duckdnsDomain: '', email: '', staging: false },
      browser: { enabled: true },
      updates: { auto: false },
    },
    duckdnsTokenSet: false,
    jellyfinSignedIn: true,
    syncplay: {
      running: true,
      port: 8999,
      error: null,
      users: 2,
      rooms: [
        { name: 'movie night', users: ['ana', 'ben'], paused: true },
      ],
      tls: false,
    },
    jellyfin: {
      phase: 'running',
      installedVersion: '10.10.7',
      pinnedVersion: '10.10.7',
      error: null,
      pid: 4242,
      https: false,
      wizardCompleted: true,
      serverName: 'Living room',
    },
    tls: { phase: 'off', host: null, notAfter: null, renewAt: null, staging: false, error: null, duckdnsIp: null },
    upnp: { active: false, gateway: null, localIp: null, externalIp: null, doubleNat: false, mappings: [], error: null },
    addresses: {
      lanIp: '192.168.1.20',
      publicHost: null,
      syncplayLan: '192.168.1.20:8999',
      syncplayPublic: null,
      jellyfinLocal: 'http://localhost:8096',
      jellyfinLan: 'http://192.168.1.20:8096',
      jellyfinPublic: null,
    },
    update: {
      phase: 'upToDate',
      version: null,
      notes: null,
      downloaded: 0,
      total: null,
      error: null,
      lastCheck: 1767225600,
      unattended: true,
      supported: true,
      store: false,
    },
  };
}

// Changes a snapshot copy by merging partial sections into it.
export function withSnapshot(patch) {
  const s = makeSnapshot();
  for (const [key, value] of Object.entries(patch)) {
    if (value && typeof value === 'object' && !Array.isArray(value) && s[key] && typeof s[key] === 'object') {
      s[key] = { ...s[key], ...value };
    } else {
      s[key] = value;
    }
  }
  return s;
}

export function makeLog(seq, level, target, message, time = 1767225600000 + seq * 1000) {
  return { seq, time, level, target, message };
}
