import { test } from 'node:test';
import assert from 'node:assert/strict';
import { syncplayPill, jellyfinPill, tlsPill, upnpPill, updatePill, networkPill } from '../src/badges.js';
import { navItems } from '../src/nav.js';
import { withSnapshot } from './fixtures.js';

const cases = [
  // [name, badge, snapshot patch, kind, text]
  ['syncplay running, nobody', syncplayPill, { syncplay: { running: true, users: 0 } }, 'ok', 'Running'],
  ['syncplay one user', syncplayPill, { syncplay: { running: true, users: 1 } }, 'ok', '1 user'],
  ['syncplay two users', syncplayPill, { syncplay: { running: true, users: 2 } }, 'ok', '2 users'],
  ['syncplay running wins over a stale error', syncplayPill, { syncplay: { running: true, users: 0, error: 'x' } }, 'ok', 'Running'],
  ['syncplay stopped with error', syncplayPill, { syncplay: { running: false, users: 0, error: 'Port 8999 is already in use by another program' } }, 'err', 'Error'],
  ['syncplay stopped, empty error', syncplayPill, { syncplay: { running: false, users: 0, error: '' } }, '', 'Off'],
  ['syncplay stopped', syncplayPill, { syncplay: { running: false, users: 0, error: null } }, '', 'Off'],

  ['jellyfin running', jellyfinPill, { jellyfin: { phase: 'running' } }, 'ok', 'Running'],
  ['jellyfin half downloaded', jellyfinPill,
    { jellyfin: { phase: 'downloading', progress: { downloaded: 512000000, total: 1024000000, stage: 'download' } } },
    'busy', 'Downloading 50% of 1.02 GB'],
  ['jellyfin download of unknown size', jellyfinPill,
    { jellyfin: { phase: 'downloading', progress: { downloaded: 5000000, total: 0, stage: 'download' } } },
    'busy', 'Downloading 0% of 0 MB'],
  ['jellyfin percent rounds down', jellyfinPill,
    { jellyfin: { phase: 'downloading', progress: { downloaded: 999, total: 1000, stage: 'download' } } },
    'busy', 'Downloading 99% of 0 MB'],
  ['jellyfin downloading without progress', jellyfinPill, { jellyfin: { phase: 'downloading' } }, 'busy', 'Downloading'],
  ['jellyfin installing', jellyfinPill, { jellyfin: { phase: 'installing' } }, 'busy', 'Installing'],
  ['jellyfin starting', jellyfinPill, { jellyfin: { phase: 'starting' } }, 'busy', 'Starting'],
  ['jellyfin stopping', jellyfinPill, { jellyfin: { phase: 'stopping' } }, 'busy', 'Stopping'],
  ['jellyfin error', jellyfinPill, { jellyfin: { phase: 'error', error: 'boom' } }, 'err', 'Error'],
  ['jellyfin off', jellyfinPill, { jellyfin: { phase: 'off' } }, '', 'Off'],

  ['tls ready', tlsPill, { tls: { phase: 'ready' } }, 'ok', 'Certificate active'],
  ['tls staging', tlsPill, { tls: { phase: 'ready', staging: true } }, 'warn', 'Test certificate'],
  ['tls renewal failure wins over staging', tlsPill, { tls: { phase: 'ready', staging: true, error: 'DNS' } }, 'warn', 'Renewal failed'],
  ['tls issuing', tlsPill, { tls: { phase: 'issuing' } }, 'busy', 'Getting certificate'],
  ['tls incomplete', tlsPill, { tls: { phase: 'incomplete', error: 'Enter your DuckDNS token' } }, 'warn', 'Needs setup'],
  ['tls error', tlsPill, { tls: { phase: 'error' } }, 'err', 'Error'],
  ['tls off', tlsPill, { tls: { phase: 'off' } }, '', 'Off'],

  ['upnp inactive even with error', upnpPill, { upnp: { active: false, error: 'no gateway' } }, '', 'Off'],
  ['upnp error', upnpPill, { upnp: { active: true, error: 'no gateway' } }, 'err', 'Not forwarded'],
  ['upnp failed mapping beats double NAT', upnpPill,
    { upnp: { active: true, doubleNat: true, mappings: [
      { port: 8999, label: 'Syncplay', state: 'ok', error: null },
      { port: 8096, label: 'Jellyfin HTTP', state: 'error', error: 'refused' }] } },
    'err', 'Not forwarded'],
  ['upnp double NAT', upnpPill, { upnp: { active: true, doubleNat: true, mappings: [{ port: 8999, label: 'Syncplay', state: 'ok', error: null }] } }, 'warn', 'Double NAT'],
  ['upnp forwarded (manual counts)', upnpPill, { upnp: { active: true, mappings: [{ port: 8999, label: 'Syncplay', state: 'manual', error: null }] } }, 'ok', 'Forwarded'],

  ['update store in any phase', updatePill, { update: { store: true, supported: false, phase: 'error' } }, '', 'Microsoft Store'],
  ['update development build', updatePill, { update: { supported: false, phase: 'ready' } }, '', 'Development build'],
  ['update checking', updatePill, { update: { phase: 'checking' } }, 'busy', 'Checking'],
  ['update downloading 33%', updatePill, { update: { phase: 'downloading', downloaded: 1, total: 3 } }, 'busy', 'Downloading 33%'],
  ['update downloading, total unknown', updatePill, { update: { phase: 'downloading', downloaded: 10, total: null } }, 'busy', 'Downloading'],
  ['update downloading, total 0', updatePill, { update: { phase: 'downloading', downloaded: 10, total: 0 } }, 'busy', 'Downloading'],
  ['update ready', updatePill, { update: { phase: 'ready', version: '1.2.0' } }, 'warn', 'Update 1.2.0 ready'],
  ['update installing', updatePill, { update: { phase: 'installing' } }, 'busy', 'Installing'],
  ['update up to date', updatePill, { update: { phase: 'upToDate' } }, 'ok', 'Up to date'],
  ['update failed', updatePill, { update: { phase: 'error' } }, 'err', 'Update failed'],
  ['update idle', updatePill, { update: { phase: 'idle' } }, '', 'Not checked yet'],
];

test('status badges', async (t) => {
  for (const [name, badge, patch, kind, text] of cases) {
    await t.test(name, () => {
      assert.deepEqual(badge(withSnapshot(patch)), { kind, text });
    });
  }
});

test('network dot follows the certificate only while HTTPS is on', () => {
  const off = withSnapshot({ tls: { phase: 'ready' }, upnp: { active: true, doubleNat: true } });
  assert.equal(networkPill(off).text, 'Double NAT');
  off.settings.tls.enabled = true;
  assert.equal(networkPill(off).text, 'Certificate active');
});

test('navigation items: no pills before the first snapshot', () => {
  assert.deepEqual(
    navItems(null).map((i) => [i.id, i.label, i.pill]),
    [
      ['dashboard', 'Dashboard', null],
      ['syncplay', 'Syncplay', null],
      ['jellyfin', 'Jellyfin', null],
      ['network', 'Network', null],
      ['logs', 'Logs', null],
    ],
  );
  const items = navItems(withSnapshot({ syncplay: { running: false, users: 0, error: null } }));
  assert.deepEqual(items.map((i) => i.pill && i.pill.text), [null, 'Off', 'Running', 'Off', null]);
});
