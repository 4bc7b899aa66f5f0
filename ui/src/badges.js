// Status badges: a snapshot part turned into a short text and a colour kind
// ("ok", "warn", "err", "busy", or "" for neutral).
import { formatSize } from './store.js';

const pill = (kind, text) => ({ kind, text });

function percent(done, total) {
  if (!total) return 0;
  return Math.floor((done / total) * 100);
}

export function syncplayPill(snap) {
  const s = snap.syncplay;
  if (s.running) {
    if (s.users === 0) return pill('ok', 'Running');
    if (s.users === 1) return pill('ok', '1 user');
    return pill('ok', `${s.users} users`);
  }
  if (s.error) return pill('err', 'Error');
  return pill('', 'Off');
}

export function jellyfinPill(snap) {
  const j = snap.jellyfin;
  switch (j.phase) {
    case 'running':
      return pill('ok', 'Running');
    case 'downloading':
      if (j.progress) {
        const p = percent(j.progress.downloaded, j.progress.total);
        return pill('busy', `Downloading ${p}% of ${formatSize(j.progress.total)}`);
      }
      return pill('busy', 'Downloading');
    case 'installing':
      return pill('busy', 'Installing');
    case 'starting':
      return pill('busy', 'Starting');
    case 'stopping':
      return pill('busy', 'Stopping');
    case 'error':
      return pill('err', 'Error');
    default:
      return pill('', 'Off');
  }
}

export function tlsPill(snap) {
  const t = snap.tls;
  switch (t.phase) {
    case 'ready':
      if (t.error) return pill('warn', 'Renewal failed');
      if (t.staging) return pill('warn', 'Test certificate');
      return pill('ok', 'Certificate active');
    case 'issuing':
      return pill('busy', 'Getting certificate');
    case 'incomplete':
      return pill('warn', 'Needs setup');
    case 'error':
      return pill('err', 'Error');
    default:
      return pill('', 'Off');
  }
}

export function upnpPill(snap) {
  const u = snap.upnp;
  if (!u.active) return pill('', 'Off');
  if (u.error || u.mappings.some((m) => m.state === 'error')) return pill('err', 'Not forwarded');
  if (u.doubleNat) return pill('warn', 'Double NAT');
  return pill('ok', 'Forwarded');
}

export function updatePill(snap) {
  const u = snap.update;
  if (u.store) return pill('', 'Microsoft Store');
  if (!u.supported) return pill('', 'Development build');
  switch (u.phase) {
    case 'checking':
      return pill('busy', 'Checking');
    case 'downloading':
      if (u.total) return pill('busy', `Downloading ${percent(u.downloaded, u.total)}%`);
      return pill('busy', 'Downloading');
    case 'ready':
      return pill('warn', `Update ${u.version ?? ''} ready`);
    case 'installing':
      return pill('busy', 'Installing');
    case 'upToDate':
      return pill('ok', 'Up to date');
    case 'error':
      return pill('err', 'Update failed');
    default:
      return pill('', 'Not checked yet');
  }
}

// The Network navigation dot follows the certificate while HTTPS is on.
export function networkPill(snap) {
  return snap.settings.tls.enabled ? tlsPill(snap) : upnpPill(snap);
}
