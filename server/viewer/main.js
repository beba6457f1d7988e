// The report page: reads the token from the link's fragment, fetches the stored report and draws
// it, one module per part of the page (helpers.js holds what they share). The report file that
// `halvane` writes holds these modules joined into one script (cli/viewer_modules.hpp): so each
// imports only named bindings from './x.js', exports only declarations, and no two share a
// top-level name.

import {allAlerts, attention} from './attention.js';
import {connectivitySection} from './connectivity.js';
import {devicesSection} from './devices.js';
import {append, drawCharts, el, empty, obj, text} from './helpers.js';
import {pathSection} from './path.js';
import {qualitySection} from './quality.js';
import {responsivenessSection} from './responsiveness.js';
import {speedSection} from './speed.js';
import {header} from './summary.js';
import {wifiSection} from './wifi.js';

function footer(view, payload) {
    var sdk = obj(payload.sdk_details) || {};
    var bits = [
        text(view.report_id) ? 'Report ' + view.report_id : null, text(sdk.app), text(sdk.platform),
        text(sdk.kestrel_sdk) ? 'SDK ' + sdk.kestrel_sdk : null
    ];
    return el('footer', 'foot', bits.filter(Boolean).join(' · '));
}

var root = document.getElementById('report');

function show(nodes) {
    while (root.firstChild)
        root.removeChild(root.firstChild);
    append(root, nodes);
}

// What the page shows now (loading, ready, error): for people's tools and the browser test.
function state(name) { document.body.setAttribute('data-state', name); }

function message(title, detail, kind) {
    state(kind);
    document.title = title + ' · Halvane';
    show(el(
        'section', 'card message message-' + kind, el('h1', null, title), el('p', null, detail)));
}

// One part that fails to draw must not take the rest of the report with it.
function part(title, build) {
    try {
        return build();
    } catch (e) {
        if (window.console)
            window.console.error('report part "' + title + '" failed:', e);
        return el(
            'section', 'card', el('h2', null, title),
            empty('This part of the report could not be shown.'));
    }
}

function render(view) {
    var payload = obj(view.payload) || {};
    var record = obj(view.record) || {};
    var alerts = allAlerts(payload);
    document.title = 'Network report · Halvane';
    show([
        el('h1', 'title', 'Your network report'),
        part('Summary', function() { return header(view, payload, record, alerts); }),
        part('What needs attention', function() { return attention(payload, alerts); }),
        part('Speed', function() { return speedSection(payload, record); }),
        part('Responsiveness', function() { return responsivenessSection(payload); }),
        part('Connection quality', function() { return qualitySection(payload); }),
        part('Path to the Internet', function() { return pathSection(payload, record); }),
        part('Devices', function() { return devicesSection(payload, record); }),
        part('Connectivity', function() { return connectivitySection(payload); }),
        part('Wi-Fi and router', function() { return wifiSection(payload, record); }),
        footer(view, payload)
    ]);
    drawCharts();
    state('ready');
    // How long the page took, from navigation to a drawn report (read by the browser test).
    if (window.performance && window.performance.mark)
        window.performance.mark('report-ready');
}

// "#/view-report/?verification_token=TOKEN"; a query string works too.
function tokenFromLocation() {
    var hash = window.location.hash || '';
    var q = hash.indexOf('?');
    var params = new URLSearchParams(q >= 0 ? hash.slice(q + 1) : '');
    var token = params.get('verification_token') ||
        new URLSearchParams(window.location.search).get('verification_token');
    return token && token.trim() ? token.trim() : null;
}

var loads = 0;

function load() {
    var token = tokenFromLocation();
    if (!token) {
        message(
            'No report named',
            'This link does not name a report. Open the full link the app gave you.', 'error');
        return;
    }
    // Tokens are URL-safe texts; a path segment such as ".." would name another endpoint.
    if (!/^[A-Za-z0-9._~-]{1,256}$/.test(token) || /^\.+$/.test(token)) {
        message(
            'Not a report link',
            'This link does not carry a valid report token. Open the full link the app gave you.',
            'error');
        return;
    }
    var mine = ++loads;
    state('loading');
    show(el('p', 'notice', 'Loading the report…'));
    fetch(
        'api/v1/view/' + encodeURIComponent(token),
        {headers: {Accept: 'application/json'}, cache: 'no-store'})
        .then(function(response) {
            if (response.status === 404) {
                throw {
                    shown: [
                        'Report not found',
                        'There is no report for this link. It may be mistyped, or the report may have expired.'
                    ]
                };
            }
            if (!response.ok) {
                throw {
                    shown: [
                        'The report could not be loaded',
                        'The server answered with an error (status ' + response.status +
                            '). Please try again later.'
                    ]
                };
            }
            return response.json().catch(function() {
                throw {
                    shown:
                        ['The report could not be read', 'The server\'s answer was not a report.']
                };
            });
        })
        .then(function(view) {
            if (mine !== loads)
                return;
            if (!obj(view))
                throw {
                    shown:
                        ['The report could not be read', 'The server\'s answer was not a report.']
                };
            try {
                render(view);
            } catch (e) {
                throw {
                    shown: [
                        'The report could not be shown',
                        'Something in this report could not be drawn.'
                    ]
                };
            }
        })
        .catch(function(e) {
            if (mine !== loads)
                return;
            if (e && e.shown) {
                message(e.shown[0], e.shown[1], 'error');
            } else {
                // fetch itself failed: no answer at all.
                message(
                    'The report could not be loaded',
                    'The server did not answer. Check your connection and try again.', 'error');
            }
        });
}

window.addEventListener('hashchange', load);
load();
