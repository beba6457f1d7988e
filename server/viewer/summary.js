// The report's summary at the top: the verdict on speed and alerts, when and where the scan
// ran, and the headline figures.

import {el, finalSpeed, fixed, flag, missingParts, num, obj, objects, pill, plural, qualityHosts,
        speedOf, speedQuality, text, tone, warnings} from './helpers.js';

function missingSentence(payload) {
    var parts = missingParts(payload);
    return parts.length ? 'Some parts of the scan are missing (' + parts.join(', ') +
            '), so this report is incomplete.' :
                          'Some parts of the scan are missing, so this report is incomplete.';
}

// The Internet's latency as a person feels it: the hosts beyond the router.
function internetLatency(payload) {
    var averages = qualityHosts(payload)
                       .filter(function(h) { return !flag(h.is_subscriber_router); })
                       .map(function(h) { return num(h.average_ping_time); })
                       .filter(function(v) { return v !== null; });
    return averages.length ? Math.min.apply(null, averages) : null;
}

// "2026-12-12 21:04:31" (the phone's local time) -> "12 December 2026 at 21:04".
var MONTHS = [
    'January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
    'October', 'November', 'December'
];
function scanTime(start, createdAt) {
    var m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})/.exec(text(start) || '');
    if (m && +m[2] >= 1 && +m[2] <= 12) {
        return +m[3] + ' ' + MONTHS[+m[2] - 1] + ' ' + m[1] + ' at ' + m[4] + ':' + m[5];
    }
    m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(text(createdAt) || '');
    if (m && +m[2] >= 1 && +m[2] <= 12) {
        return +m[3] + ' ' + MONTHS[+m[2] - 1] + ' ' + m[1] + ' at ' + m[4] + ':' + m[5] + ' UTC';
    }
    return null;
}

function duration(seconds) {
    seconds = num(seconds);
    if (seconds === null || seconds <= 0)
        return null;
    seconds = Math.round(seconds);
    var m = Math.floor(seconds / 60);
    var s = seconds % 60;
    return m ? m + ' min ' + s + ' s' : s + ' s';
}

function place(payload, record) {
    var details = obj(obj(payload.customer_details) &&
                      payload.customer_details.last_known_public_ip_details) ||
        {};
    var parts = [
        text(details.city), text(record.region) || text(details.region),
        text(record.country) || text(details.country)
    ].filter(Boolean);
    if (parts.length)
        return parts.join(', ');
    var sdk = obj(payload.sdk_details) || {};
    var lat = num(sdk.gps_latitude);
    var lon = num(sdk.gps_longitude);
    if (lat === null)
        lat = num(record.gps_latitude);
    if (lon === null)
        lon = num(record.gps_longitude);
    if (lat === null || lon === null)
        return null;
    return Math.abs(lat).toFixed(3) + '° ' + (lat >= 0 ? 'N' : 'S') + ', ' +
        Math.abs(lon).toFixed(3) + '° ' + (lon >= 0 ? 'E' : 'W');
}

function tile(label, value, unit, colour) {
    return el(
        'div', 'tile tone-border-' + tone(colour), el('div', 'tile-label', label),
        el('div', 'tile-value', value === null ? '—' : value,
           value === null ? null : el('span', 'unit', unit)));
}

export function header(view, payload, record, alerts) {
    var speed = speedOf(payload);
    var q = speedQuality(speed);
    var sdk = obj(payload.sdk_details) || {};
    var h = el('section', 'card verdict');
    h.id = 'verdict';

    var headline = el('div', 'headline');
    headline.appendChild(
        el('div', 'verdict-speed', el('span', 'verdict-label', 'Internet speed'),
           q ? pill(q.label, q.colour) : pill('Not measured', 'grey')));
    var shown = warnings(alerts);
    var alertColour = shown.length ? 'orange' : 'green';
    headline.appendChild(el(
        'div', 'verdict-alerts', el('span', 'verdict-label', 'Attention'),
        pill(shown.length ? plural(shown.length, 'alert', 'alerts') : 'No alerts', alertColour)));
    h.appendChild(headline);

    var when = scanTime(sdk.start || record.start, view.created_at);
    var where = place(payload, record);
    var took = duration(sdk.duration !== undefined ? sdk.duration : record.duration);
    var meta =
        [when ? 'Scanned ' + when : null, where, took ? 'took ' + took : null].filter(Boolean);
    if (meta.length)
        h.appendChild(el('p', 'meta', meta.join(' · ')));

    var devices = objects(payload.local_connected_devices).length;
    var latency = internetLatency(payload);
    h.appendChild(
        el('div', 'tiles',
           tile('Download', fixed(finalSpeed(speed, 'down'), 1), ' Mbit/s', q && q.colour),
           tile('Upload', fixed(finalSpeed(speed, 'up'), 1), ' Mbit/s', q && q.colour),
           tile('Best latency', fixed(latency, 0), ' ms', null),
           tile('Devices', devices ? String(devices) : null, '', null)));
    if (flag(payload.incomplete_analysis)) {
        h.appendChild(el('p', 'notice', missingSentence(payload)));
    }
    return h;
}
