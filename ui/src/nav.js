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

// The name a screen reader gives a navigation button: the label, and the
// state its dot shows in colour ("Syncplay, running").
export function navName(item) {
  if (!item.pill || !item.pill.kind) return undefined;
  const t = item.pill.text;
  return `${item.label}, ${t.charAt(0).toLowerCase()}${t.slice(1)}`;
}
