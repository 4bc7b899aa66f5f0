// The product logo, kept in the script as a data URL (both page policies allow
// data: images).
const bars = [672, 745, 818]
  .map(
    (top) =>
      `<rect x="656" y="${top}" width="220" height="56" rx="14" fill="#E8ECF2"/>` +
      `<circle cx="838" cy="${top + 28}" r="12" fill="#4CC38A"/>` +
      `<rect x="680" y="${top + 20}" width="96" height="16" rx="8" fill="#212733"/>`,
  )
  .join('');

const svg =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024">' +
  '<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">' +
  '<stop offset="0" stop-color="#1B2A41"/><stop offset="1" stop-color="#0E1116"/></linearGradient></defs>' +
  '<rect x="61.44" y="61.44" width="901.12" height="901.12" rx="198.25" fill="url(#g)" stroke="#FFFFFF" stroke-opacity="0.11" stroke-width="8"/>' +
  '<g transform="translate(512 512) scale(12.3259) translate(-54 -54)">' +
  '<polygon points="30,28 30,80 70,54" fill="#3DA5F4"/>' +
  '<polygon points="46,34 46,74 78,54" fill="#FFFFFF" fill-opacity="0.8"/></g>' +
  '<rect x="616" y="628" width="300" height="290" rx="52" fill="#0E1116" stroke="#3DA5F4" stroke-width="10"/>' +
  bars +
  '</svg>';

export const LOGO_URL = 'data:image/svg+xml,' + encodeURIComponent(svg);
