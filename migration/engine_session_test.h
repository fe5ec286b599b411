// Test support: one engine process driven interactively over the machine
// protocol on its standard streams (EngineProcess of
// system/engine_test_util.h), with answers and events as JSON values.
// Every wait is for an answer or an event, never for a time.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "system/engine_test_util.h"

class EngineSession {
public:
    // Starts `orvik __engine` with ARGS (its resources in DIR/res) and
    // negotiates the capabilities.
    EngineSession(const std::string &dir, const std::vector<std::string> &args) : engine_(args, dir)
    {
        engine_.negotiate();
    }

    static Json::Value parse(const std::string &text)
    {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        std::string errs;
        EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << text;
        return v;
    }

    static std::string compact(const Json::Value &v)
    {
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        return Json::writeString(w, v);
    }

    // Sends a command given as JSON text; returns the whole answer.
    Json::Value request(const std::string &text)
    {
        std::string l = engine_.request(text);
        if (l.empty()) {
            ADD_FAILURE() << "engine closed its output during " << text;
            return Json::Value();
        }
        return parse(l);
    }

    Json::Value execute(const std::string &cmd, const std::string &args = "")
    {
        Json::Value v = request("{\"execute\": \"" + cmd + "\"" + (args.empty() ? "" : ", \"arguments\": " + args) +
                                "}");
        EXPECT_TRUE(v.isMember("return")) << cmd << ": " << compact(v);
        return v["return"];
    }

    std::string refused(const std::string &cmd, const std::string &args = "")
    {
        Json::Value v = request("{\"execute\": \"" + cmd + "\"" + (args.empty() ? "" : ", \"arguments\": " + args) +
                                "}");
        EXPECT_TRUE(v.isMember("error")) << cmd << ": " << compact(v);
        return v["error"]["desc"].asString();
    }

    // Waits for the JOB_STATUS_CHANGE event that brings job ID to STATUS and
    // returns every status of that job seen until then, in order.
    std::vector<std::string> wait_job(const std::string &id, const std::string &status)
    {
        std::vector<std::string> seen;
        for (;;) {
            std::string l = engine_.next_event();
            if (l.empty()) {
                ADD_FAILURE() << "engine closed its output waiting for job " << id;
                return seen;
            }
            Json::Value e = parse(l);
            if (e["event"].asString() == "JOB_STATUS_CHANGE" && e["data"]["id"].asString() == id) {
                seen.push_back(e["data"]["status"].asString());
                if (seen.back() == status) {
                    return seen;
                }
            }
        }
    }

private:
    EngineProcess engine_;
};
