import { syncplayPill, jellyfinPill, networkPill } from './badges.js';

export const START_PAGE = 'dashboard';

export function navItems(snap) {
  return [
    { id: 'dashboard', label: 'Dashboard', pill: null },
    { id: 'syncplay', label: 'Syncplay', pill: snap ? syncplayPill(snap) : null },
    { id: 'jellyfin', label: 'Jellyfin', pill: snap ? jellyfinPill(snap) : null },
    { id: 'network', label: 'Network', pill: snap ? networkPill(snap) : null },
    { id: 'logs', label: 'Logs', pill: null },
  ];
}
